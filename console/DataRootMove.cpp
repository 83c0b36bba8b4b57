#include "console/DataRootMove.h"

#include "config/KeyValueFile.h"
#include "console/AddonSetup.h"
#include "console/ConsoleApp.h"
#include "console/Dialogs.h"
#include "console/QorMsrvDlgb.h"
#include "console/ServiceThreads.h"
#include "core/AppState.h"
#include "core/FileSystem.h"
#include "core/Sanitize.h"
#include "core/Status.h"
#include "core/SystemHelpers.h"
#include "core/Text.h"
#include "core/TextFile.h"
#include "server/AppStartup.h"
#include "server/ServiceControl.h"

#include <algorithm>
#include <array>
#include <memory>
#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

namespace qor::console {

namespace {

namespace fs = std::filesystem;

constexpr const char* kReminderSame = "new data path is the same as the existing one, so there is no need to make a change";
constexpr const char* kReminderAscii =
    "due to system limitation and, the mail data folder can be consisted of ASCII characters only";
constexpr const char* kCopyFailed = "unable to copy data folder to new location";

// System trees: no data root inside them.
constexpr std::array kSystemTrees = {"/bin", "/boot", "/dev",  "/etc", "/lib", "/lib32", "/lib64",
                                     "/libx32", "/proc", "/run", "/sbin", "/snap", "/sys", "/usr"};
// Top-level folders that are no data root themselves (folders below them are).
constexpr std::array kSystemFolders = {"/home", "/media", "/mnt", "/opt", "/root", "/srv", "/tmp", "/var",
                                       "/var/lib", "/var/tmp", "/var/spool", "/var/mail", "/var/log"};

// `inner` is `outer` or lies below it (both real paths).
bool inside(const std::string& inner, const std::string& outer)
{
    if (outer == "/") return true;
    return inner == outer || (inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 &&
                              inner[outer.size()] == '/');
}

std::string real_path(const std::string& path)
{
    std::error_code ec;
    fs::path p = fs::canonical(path, ec);
    return ec ? std::string() : p.string();
}

// What the move did beside the console loop.
struct MoveResult {
    bool copied = false;
    bool ini_written = false;
    bool service_ran = false;
    bool service_stopped = false;  // the move stopped the mail service
    bool service_started = false;
    bool addon_stopped = false;    // the move stopped the add-on's web service
    bool addon_started = false;
    std::string error;
};

// What a move that did not happen left behind, said after its reason.
std::string unmoved_state_text(const MoveResult& r, const std::string& old_root)
{
    std::string text = "The mail data stay in " + old_root + ".";
    if (r.service_ran && !r.service_stopped)
        text += " The mail service was not stopped.";
    else if (r.service_stopped && r.service_started)
        text += " The mail service runs again from there.";
    else if (r.service_stopped)
        text += " The mail service stays stopped; the summary's START link starts it.";
    if (r.addon_stopped)
        text += r.addon_started ? " Apache(DAV) runs again." : " Apache(DAV) stays stopped.";
    return text;
}

// The progress dialog of the move: starts the work once its page has
// loaded, shows each step, ends when the work has ended.
class DataRootMoveDlg : public CDHtmlDialog {
public:
    explicit DataRootMoveDlg(std::function<MoveResult(const std::function<void(std::string)>&)> work)
        : CDHtmlDialog("/res/dataroot.html", "Moving the mail data folder", 560, 360), work_(std::move(work))
    {
    }
    ~DataRootMoveDlg() override
    {
        *alive_ = false;
        Join();
    }

    void Join()
    {
        if (thread_.joinable()) thread_.join();
    }
    MoveResult result;
    bool started() const { return started_; }

protected:
    void OnDocumentComplete() override
    {
        if (started_) return;
        started_ = true;
        CQorMsrvDlgb* dlg = p_main_dialog.load();
        if (!dlg) return;
        ConsoleLoop* loop = &dlg->loop();
        // The posted work runs on the loop, where the dialog may have gone
        // meanwhile (its page replaced): `alive` says whether it is there.
        std::shared_ptr<bool> alive = alive_;
        thread_ = std::thread([this, loop, alive] {
            auto step = [this, loop, alive](std::string text) {
                loop->post([this, alive, text] {
                    if (*alive) ExecJS("DRM_step", {text});
                });
            };
            result = work_(step);  // read after Join
            loop->post([this, alive] {
                if (*alive) EndDialog(IDOK);
            });
        });
    }

private:
    std::function<MoveResult(const std::function<void(std::string)>&)> work_;
    std::thread thread_;
    bool started_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Stops, copies, points datapath.ini at the new root, ends the watchers,
// deletes the old trees and starts the mail service again.
MoveResult move_data_root(const std::string& old_root, const std::string& new_root, bool addon,
                          const std::function<void(std::string)>& step)
{
    MoveResult r;
    ServiceThreadOps ops = APP_service_thread_default_ops();
    int running = 0;
    r.service_ran = i_service_running.load() == 1 ||
                    (APP_query_service_running(APP_service_name_of(0), running) == 1 && running);
    if (r.service_ran) {
        step("1. pause mail service");
        ServiceOutcome o;
        ops.stop_service(0, 0, &o);
        if (!o.ok()) {
            r.error = "the mail service did not stop: " + o.text;
            return r;
        }
        r.service_stopped = true;
    }
    if (addon && i_lumo_service_state.load() != 0) {
        step("stopping Apache(DAV) services");
        ops.stop_service(1, 0, nullptr);
        r.addon_stopped = true;
        for (int i = 0; i < 51; ++i) {
            int addon_running = 0;
            if (APP_query_service_running(APP_service_name_of(1), addon_running) != 1 || !addon_running) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        i_lumo_service_polls = 10;
    }

    step("2. copy all server settings and mail data from " + old_root + " to " + new_root);
    bool htdocs_copied = false;
    r.copied = true;
    for (const char* tree : kDataRootTrees) {
        const std::string from = old_root + "/" + tree;
        const bool htdocs = std::string(tree) == "HTDOCS";
        if (htdocs && !UTL_fs_folder_exists(from)) break;
        const int ok = UTL_fs_copy_folder_tree(from, new_root, 0);
        if (htdocs)
            htdocs_copied = ok == 1;
        else if (!ok)
            r.copied = false;
        if (!r.copied) break;
    }
    if (!r.copied) {
        // The copies made so far go again: the old root stays in use whole,
        // and the stopped services stay stopped for the administrator to
        // look at (the summary's start link starts the mail service).
        for (const char* tree : kDataRootTrees) {
            std::error_code ec;
            fs::remove_all(new_root + "/" + tree, ec);
        }
        return r;
    }
    {
        step("3. change mail folder path to " + new_root);
        const std::string ini = APP_program_data_folder() + "/datapath.ini";
        std::string old_text;
        UTL_fs_read_text_file_uncached(ini, old_text);
        r.ini_written = UTL_fs_write_to_file(DRM_datapath_text(new_root, old_text), ini) == 1;
        if (r.ini_written) {
            // The watchers end before their folders go.
            APP_global_begin_shutdown_pre();
            for (int i = 0; i < 300 && i_threads_watchers.load() > 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            step("4. delete source data (in : " + old_root + ")");
            for (const char* tree : kDataRootTrees) {
                const std::string path = old_root + "/" + tree;
                if (std::string(tree) == "HTDOCS" && !htdocs_copied) continue;
                if (UTL_fs_folder_exists(path)) UTL_fs_delete_folder_tree(path);
            }
        } else {
            r.error = "unable to write " + ini + "; the mail data stay in " + old_root;
        }
    }
    // A service that ran runs again, from the new root when datapath.ini
    // points there, else from the old one.
    if (r.service_ran) {
        step("5. restart mail service");
        ServiceOutcome o;
        ops.start_service(0, &o);
        r.service_started = o.ok();
        if (!o.ok() && r.error.empty()) r.error = "the mail service did not start: " + o.text;
    }
    return r;
}

}  // namespace

DataRootChoice DRM_check_new_root(const std::string& old_root, const std::string& chosen)
{
    DataRootChoice c;
    std::string path = UTL_str_trim_a(chosen);
    if (UTL_str_has_8bit_chars(path)) {
        c.refusal = kReminderAscii;
        return c;
    }
    if (path.empty() || path.front() != '/' || path.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        c.refusal = "please give the full path of an existing folder on the server";
        return c;
    }
    if (!UTL_fs_folder_exists(path)) {
        c.refusal = "the folder " + path + " does not exist";
        return c;
    }
    const std::string real = real_path(path);
    const std::string old_real = real_path(old_root);
    if (real.empty() || old_real.empty()) {
        c.refusal = "the folder " + path + " cannot be resolved";
        return c;
    }
    if (real == old_real) {
        c.refusal = kReminderSame;
        return c;
    }
    bool system = real == "/";
    for (const char* t : kSystemTrees) system = system || inside(real, t);
    for (const char* t : kSystemFolders) system = system || real == t;
    if (system) {
        c.refusal = "due to system regulation, mail data folder set under a system folder (" + real + ") not allowed";
        return c;
    }
    if (inside(real, old_real)) {
        c.refusal = "the new data folder " + real + " lies inside the existing one (" + old_real +
                    "); choose a folder outside it";
        return c;
    }
    if (inside(old_real, real)) {
        c.refusal = "the existing data folder " + old_real + " lies inside the new one (" + real +
                    "); choose a folder outside it";
        return c;
    }
    for (const char* tree : kDataRootTrees) {
        std::error_code ec;
        if (fs::exists(fs::symlink_status(real + "/" + tree, ec))) {
            c.refusal = "the folder " + real + " already holds " + tree + "; choose a folder without mail data";
            return c;
        }
    }
    c.path = real;
    return c;
}

std::string DRM_datapath_text(const std::string& new_root, const std::string& old_text)
{
    std::string archive;
    std::size_t start = 0;
    while (start < old_text.size()) {
        std::size_t end = old_text.find('\n', start);
        if (end == std::string::npos) end = old_text.size();
        std::string line = UTL_str_trim_a(std::string_view(old_text).substr(start, end - start));
        start = end + 1;
        if (line.empty() || line[0] == '#') continue;
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        if (!ascii_iequals(UTL_str_trim_a(std::string_view(line).substr(0, eq)), "ARCHIVE_PATH")) continue;
        archive = UTL_str_trim_a(std::string_view(line).substr(eq + 1));
    }
    std::string text = "DATA_PATH=" + new_root;
    if (!archive.empty()) text += "\r\nARCHIVE_PATH=" + archive;
    return text;
}

void OnOpenDataFolder(CQorMsrvDlgb&)
{
    UTL_sys_shell_open(APP_folder("ROOT"), "");
}

void OnChangeDataPath(CQorMsrvDlgb& dlg)
{
    i_lumo_service_polls = 1;
    std::string chosen;
    if (!UTL_sys_browse_for_folder(nullptr, chosen)) return;
    const std::string old_root = APP_folder("ROOT");
    const DataRootChoice choice = DRM_check_new_root(old_root, chosen);
    if (!choice.refusal.empty()) {
        AfxMessageBox(choice.refusal);
        return;
    }
    const std::string& new_root = choice.path;
    // The add-on's steps only where the add-on is in use: elsewhere there is
    // no web service to stop, uninstall or set up again.
    const bool addon = APP_lumo_addon_in_use();
    std::string question =
        "confirm to proceed the following actions\n\n1. pause mail service\n\n2. copy all server settings and mail "
        "data\n from " + old_root + "\n to " + new_root + "\n\n3. change mail folder path to " + new_root +
        "\n\n4. delete source data (in : " + old_root + ") \n\n5. restart mail service";
    if (addon)
        question += "\r\n6. stopping Apache(DAV) services\n\n7. uninstalling Apache(DAV) services\n\n8. re-checking "
                    "all LUMO settings and reinstalling  Apache(DAV) ";
    if (AfxMessageBox(question, MB_YESNO) != IDYES) return;

    DataRootMoveDlg progress([old_root, new_root, addon](const std::function<void(std::string)>& step) {
        return move_data_root(old_root, new_root, addon, step);
    });
    progress.DoModal();
    progress.Join();
    MoveResult r = progress.result;
    if (!progress.started()) {
        AfxMessageBox("the data folder was not moved: the progress page did not open");
        return;
    }
    if (!r.copied) {
        // The service that would not stop is named as the cause; else the
        // copy. The stopped services stay stopped for the administrator to
        // look at, and the console goes on with the old root.
        AfxMessageBox((r.error.empty() ? std::string(kCopyFailed) : r.error) + "\n\n" +
                      unmoved_state_text(r, old_root));
        return;
    }
    if (!r.ini_written) {
        // The old root stays in use: the mail service already runs from it
        // again, the add-on's web service runs again as it was, and the new
        // console below reads the same root.
        if (r.addon_stopped) {
            ServiceOutcome o;
            APP_service_thread_default_ops().start_service(1, &o);
            r.addon_started = o.ok();
        }
        AfxMessageBox(r.error + "\n\n" + unmoved_state_text(r, old_root) + " The copies made in " + new_root +
                      " remain there.");
    } else {
        if (!r.error.empty()) UTL_gui_send_server_activity(1, r.error, 1);
        if (addon) {
            // The add-on's service goes and is set up again for the new folders.
            APP_delete_service(1);
            auto folders = *cmap_folders.snapshot();
            folders["ROOT"] = new_root;
            folders["CONF"] = new_root + "/CONFIGS";
            folders["TEMP"] = new_root + "/HOSTS/DEFAULT/TEMP";
            folders["LOG"] = new_root + "/LOGS";
            cmap_folders.replace(std::move(folders));
            APP_setup_lumo_addon(0, nullptr);
        }
    }

    // A new console reads the data root datapath.ini names; this page says
    // where to find it.
    const std::string root = r.ini_written ? new_root : old_root;
    APP_console_request_restart();
    dlg.ExecJS("DRM_console_moved",
               {root, (r.ini_written ? "The mail data folder is now " : "The mail data folder stays ") + root +
                          ". The console has restarted with a new address: open it with its launcher file "
                          "(xdg-open " + APP_console_launcher_file() + "), whose path it printed where the "
                          "console was started."});
    dlg.QuitGUI(1);
}

void APP_register_data_root_move()
{
    UTL_sys_register_shell(
        {[](const std::string& path) {
             // Console loop thread: a folder is listed, a text file shown,
             // anything else offered as a download.
             if (UTL_fs_folder_exists(path)) {
                 std::string listing;
                 std::error_code ec;
                 std::vector<std::string> names;
                 for (const auto& e : fs::directory_iterator(path, ec))
                     names.push_back(e.path().filename().string() + (e.is_directory(ec) ? "/" : ""));
                 std::sort(names.begin(), names.end());
                 for (const std::string& n : names) listing += n + "\n";
                 APP_gui_show_text(path, listing);
                 return 1;
             }
             std::string content;
             if (!UTL_fs_file_exists(path) || UTL_fs_read_text_file(path, content, 64u << 20) < 0) {
                 AfxMessageBox("unable to open " + path);
                 return 0;
             }
             if (content.find('\0') == std::string::npos && content.size() <= (1u << 20))
                 APP_gui_show_text(path, content);
             else
                 APP_gui_offer_download(UTL_fs_get_file_name(path), std::move(content));
             return 1;
         },
         [](const std::string& title, std::string& path) {
             return APP_gui_pick_server_path(title, path) == IDOK ? 1 : 0;
         }});
    APP_console_register_services([](ConsoleServices& s) {
        s.events.push_back({"IDH_CHG_DATAPATH", [](CQorMsrvDlgb& dlg, const PageClick&) { OnChangeDataPath(dlg); }});
        s.events.push_back({"IDH_DATA_FOLDER", [](CQorMsrvDlgb& dlg, const PageClick&) { OnOpenDataFolder(dlg); }});
    });
}

}  // namespace qor::console
