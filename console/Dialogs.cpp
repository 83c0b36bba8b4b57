/*
 * Shows dialogs and prompts over the console's page and turns the page's answering clicks into
 * return values. DoModal and run_prompt work alike: each takes a fresh modal id, enters itself in
 * the open_modals map, tells the page what to show, then waits in a nested round of the console
 * loop. APP_route_modal_click finds the entry by the click's id and either hands the click to the
 * dialog or stores an answer, which ends the wait. The waiting call then erases its own entry and
 * has the page close the level.
 */
#include "console/Dialogs.h"

#include "console/QorMsrvDlgb.h"
#include "core/AppState.h"
#include "core/FileSystem.h"
#include "core/Reminder.h"
#include "core/Text.h"
#include "server/AppStartup.h"

#include <filesystem>
#include <map>
#include <vector>

namespace qor::console {

namespace fs = std::filesystem;

namespace {

// The open modal levels of the console loop: a dialog, or a prompt waiting
// for its answer. Only the console loop thread touches them.
struct OpenModal {
    // Either `dialog` or `answer` is set: DoModal enters itself, run_prompt the address of its
    // local answer. Both erase the entry before they return, so the pointers last as long as it
    // does.
    CDHtmlDialog* dialog = nullptr;
    int* answer = nullptr;
    PageClick* click = nullptr;  // the answering click, for prompts that return a value
};
std::map<std::uint64_t, OpenModal>& open_modals()
{
    static std::map<std::uint64_t, OpenModal> m;
    return m;
}

}  // namespace

void APP_route_modal_click(const PageClick& click)
{
    // A click for a level that has already closed finds no entry and is dropped.
    auto it = open_modals().find(click.modal);
    if (it == open_modals().end()) return;
    if (it->second.dialog) {
        it->second.dialog->HandleClick(click);
        return;
    }
    // The answer stays 0 for an id not listed here, so the prompt goes on waiting.
    int* answer = it->second.answer;
    if (click.id == "IDYES") *answer = IDYES;
    else if (click.id == "IDNO") *answer = IDNO;
    else if (click.id == "IDOK") *answer = IDOK;
    else if (click.id == "IDCANCEL") *answer = IDCANCEL;
    else return;
    if (it->second.click) *it->second.click = click;
}

void APP_cancel_open_modals()
{
    // This only marks the levels as ended. Each waiting call erases its own entry once its nested
    // round returns, so the map does not change during the loop. A prompt already answered keeps
    // its answer.
    for (auto& [id, m] : open_modals()) {
        if (m.dialog) m.dialog->EndDialog(IDCANCEL);
        else if (m.answer && *m.answer == 0) *m.answer = IDNO;
    }
}

namespace {

// Shows one prompt (a page function that builds it from `args`, the modal
// level first) and waits for its answering click. 0 when the console quits
// or the page is replaced first.
int run_prompt(const std::string& function, nlohmann::json args, PageClick* answering = nullptr)
{
    CQorMsrvDlgb* dlg = p_main_dialog.load();
    // -1 means the prompt could not be shown at all, which APP_gui_message_box answers by printing
    // the text instead.
    if (!dlg || !dlg->loop().on_loop_thread() || dlg->loop().quitting()) return -1;
    ConsoleLoop& loop = dlg->loop();
    const std::uint64_t modal = loop.new_modal_id();
    int answer = 0;
    // The entry must exist before the page is told, or the answering click would find nothing to
    // answer.
    open_modals()[modal] = OpenModal{nullptr, &answer, answering};
    args.insert(args.begin(), modal);
    dlg->ExecJS(function, std::move(args));
    loop.run_modal(modal, [&] { return answer != 0; });
    open_modals().erase(modal);
    // The main dialog is looked up again because it may have gone during the nested round.
    if (CQorMsrvDlgb* still = p_main_dialog.load()) still->ExecJS("UTL_closeModal", {modal});
    return answer;
}

}  // namespace

int AfxMessageBox(const std::string& text, int type)
{
    return APP_gui_message_box("Reminder", text, type);
}

int APP_gui_message_box(const std::string& caption, const std::string& text, int type)
{
    nlohmann::json buttons = nlohmann::json::array();
    if (type == MB_YESNO) {
        buttons.push_back({{"id", "IDYES"}, {"text", "Yes"}});
        buttons.push_back({{"id", "IDNO"}, {"text", "No"}});
    } else {
        buttons.push_back({{"id", "IDOK"}, {"text", "OK"}});
    }
    int answer = run_prompt("UTL_showPrompt", {caption, text, buttons});
    if (answer < 0) APP_show_reminder(text);
    // Without a real answer, a yes/no question counts as No, so -1 with MB_YESNO gives IDNO; a
    // plain box gives IDOK.
    if (answer <= 0 || answer == IDCANCEL) answer = type == MB_YESNO ? IDNO : IDOK;
    return answer;
}

void APP_gui_show_text(const std::string& title, const std::string& text)
{
    run_prompt("UTL_showTextView", {title, text});
}

void APP_gui_offer_download(const std::string& file_name, std::string content)
{
    CQorMsrvDlgb* dlg = p_main_dialog.load();
    if (!dlg) return;
    const std::string path = dlg->AddDownload(file_name, std::move(content));
    dlg->ExecJS("UTL_download", {path, file_name});
}

int APP_gui_pick_file(const std::string& title, std::string& path)
{
    PageClick answering;
    if (run_prompt("UTL_showFilePrompt", {title}, &answering) != IDOK) return IDCANCEL;
    // An upload names the file it was stored as; otherwise the typed path.
    path = !answering.data.empty() ? answering.data : UTL_str_trim_a(answering.value("IDH_PICK_PATH"));
    // OK with a blank path counts as a cancel, so IDOK comes with a non-empty path.
    return path.empty() ? IDCANCEL : IDOK;
}

void APP_gui_drop_upload(const std::string& path)
{
    const std::string temp = APP_folder("TEMP");
    if (temp.empty()) return;
    const std::string prefix = temp + "/" + std::string(kUploadFilePrefix);
    // With "/t/up" as the prefix, "/t/up1" passes, while "/t/up" itself and, by the next check,
    // "/t/up1/x" are left alone.
    if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) return;
    if (path.find('/', prefix.size()) != std::string::npos) return;
    UTL_fs_delete_file(path);
}

void APP_gui_remove_stale_uploads()
{
    const std::string temp = APP_folder("TEMP");
    if (temp.empty()) return;
    std::error_code ec;
    // Names are gathered first, so nothing is deleted while the folder is still being read.
    std::vector<std::string> stale;
    for (fs::directory_iterator it(temp, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if ((name.rfind(kUploadFilePrefix, 0) == 0 || name == kUsersReportFile) && it->is_regular_file(ec) &&
            !it->is_symlink(ec))
            stale.push_back(it->path().string());
    }
    for (const std::string& path : stale) UTL_fs_delete_file(path);
}

int APP_gui_pick_server_path(const std::string& title, std::string& path)
{
    PageClick answering;
    if (run_prompt("UTL_showFilePrompt", {title, 1}, &answering) != IDOK) return IDCANCEL;
    path = UTL_str_trim_a(answering.value("IDH_PICK_PATH"));
    return path.empty() ? IDCANCEL : IDOK;
}

CDHtmlDialog::CDHtmlDialog(std::string page, std::string title, int width, int height)
    : page_(std::move(page)), title_(std::move(title)), width_(width), height_(height)
{
}

int CDHtmlDialog::DoModal()
{
    CQorMsrvDlgb* dlg = p_main_dialog.load();
    if (!dlg || !dlg->loop().on_loop_thread() || dlg->loop().quitting()) return IDCANCEL;
    ConsoleLoop& loop = dlg->loop();
    modal_ = loop.new_modal_id();
    // The state is reset on each call, so one dialog object can be shown again.
    ended_ = false;
    result_ = IDCANCEL;
    open_modals()[modal_] = OpenModal{this, nullptr};
    dlg->ExecJS("UTL_openDialog", {modal_, page_, title_, width_, height_});
    loop.run_modal(modal_, [&] { return ended_; });
    open_modals().erase(modal_);
    if (CQorMsrvDlgb* still = p_main_dialog.load()) still->ExecJS("UTL_closeModal", {modal_});
    if (!ended_) result_ = IDCANCEL;
    return result_;
}

void CDHtmlDialog::EndDialog(int result)
{
    // The first result stands: a cancel arriving after IDOK changes nothing. Only the flag is set
    // here, so the calling handler runs on and DoModal returns later.
    if (ended_) return;
    result_ = result;
    ended_ = true;
}

bool CDHtmlDialog::HandleClick(const PageClick& click)
{
    if (click.id == "IDH_DIALOG_LOADED") {
        OnDocumentComplete();
        return true;
    }
    // The derived dialog sees the click before the shared buttons do, so it can take over ButtonOK
    // or ButtonCancel by returning true.
    if (OnEvent(click)) return true;
    // The cancel shared by every dialog: its Esc key and its window close.
    if (click.id == "ButtonCancel") {
        EndDialog(IDCANCEL);
        return true;
    }
    if (click.id == "ButtonOK") {
        // The members are filled before the dialog ends, so the caller can read them once DoModal
        // returns IDOK.
        DoDataExchange(click);
        EndDialog(IDOK);
        return true;
    }
    return false;
}

void CDHtmlDialog::ExecJS(const std::string& function, nlohmann::json args)
{
    if (CQorMsrvDlgb* dlg = p_main_dialog.load())
        dlg->SendToPage("call", {{"fn", function}, {"args", std::move(args)}, {"frame", modal_}});
}

void CDHtmlDialog::SetElementValue(const std::string& id, const std::string& value)
{
    if (CQorMsrvDlgb* dlg = p_main_dialog.load())
        dlg->SendToPage("setValue", {{"id", id}, {"value", value}, {"frame", modal_}});
}

void CDHtmlDialog::SetElementHtml(const std::string& id, const std::string& html)
{
    if (CQorMsrvDlgb* dlg = p_main_dialog.load())
        dlg->SendToPage("setHtml", {{"id", id}, {"html", html}, {"frame", modal_}});
}

}  // namespace qor::console
