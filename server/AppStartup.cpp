// Application start-up and shutdown: data root, folder tree and map, load
// order, shutdown flag and event.
#include "server/AppStartup.h"

#include "config/AccountFolders.h"
#include "config/AccountIndex.h"
#include "config/AccountRecord.h"
#include "config/Aliases.h"
#include "config/CertAuthority.h"
#include "config/ConfigLoad.h"
#include "config/Domains.h"
#include "config/FilterFiles.h"
#include "config/HostDns.h"
#include "config/IpAccess.h"
#include "config/KeyValueFile.h"
#include "config/PasswordCipher.h"
#include "config/SmtpLimits.h"
#include "core/FileSystem.h"
#include "core/Journal.h"
#include "core/Status.h"
#include "core/StatusWriter.h"
#include "core/Time.h"
#include "core/Trace.h"
#include "message/Headers.h"
#include "message/ImapSearch.h"
#include "platform/CaseFold.h"
#include "platform/Threads.h"
#include "server/ServiceControl.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <thread>
#include <unistd.h>

// These three are filled by read_os_version during start-up. The version stays 0 when uname fails
// or the kernel release does not begin with a number.
std::atomic<int> i_os_version{0};
std::atomic<int> i_os_is_server{0};
std::atomic<int> i_find_flags{0};
qor::SharedText s_root_dir_a;
// Taken from UIDNEXT in the archive account's user.ini by load_archive_account. When that entry is
// absent or empty the value here is left alone and an error notice is sent instead.
std::atomic<std::int64_t> i_archive_uidnext{0};

// APP_global_shutdown waits on this counter and the next three together, so a thread that does not
// count itself out again makes every shutdown use up the whole waiting time.
std::atomic<int> i_threads_workers{0};
std::atomic<int> i_threads_outbox{0};
std::atomic<int> i_threads_watchers{0};
std::atomic<int> i_threads_netwatch{0};
std::atomic<int> i_sessions_total{0};
std::atomic<int> i_sessions_smtp{0};
std::atomic<int> i_sessions_imap{0};
std::atomic<int> i_sessions_pop3{0};
// Goes back to 0 in APP_global_begin_shutdown_pre, after the quit flag and the quit event are set.
std::atomic<int> i_outbox_started{0};

namespace {

std::mutex g_services_mutex;
// The optional hooks of start-up. Writers go through APP_startup_register_services and readers
// through services(), both under g_services_mutex.
qor::StartupServices g_services;

// Start-up runs on the main thread of the process; the mutex only keeps a
// second caller (a test, a console worker) from running it twice at once.
std::recursive_mutex g_startup_mutex;
// Set only after startup_once has returned normally. If a step throws it stays false, and the next
// APP_global_startup repeats the whole sequence from the top.
std::atomic<bool> g_startup_done{false};
// System-clock ticks when the first settings file was read; 0 = not yet.
std::atomic<std::int64_t> g_settings_read_since{0};

// Returns a copy, so the caller runs a hook with the mutex already released. The mutex is not
// recursive: a hook that registered services while it was held would block itself.
qor::StartupServices services()
{
    std::lock_guard<std::mutex> g(g_services_mutex);
    return g_services;
}

// Removes trailing slashes but keeps a lone root: "/srv/mail//" becomes "/srv/mail" and "///"
// becomes "/". An empty path comes back empty.
std::string trim_slashes(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// Creates the folder and stores it under its key ("entered").
void enter(std::string_view key, const std::string& folder)
{
    UTL_fs_create_folder(folder);
    // The entry is made whatever the creation returned, so a key in the map tells which path was
    // chosen, not that the folder exists.
    cmap_folders.set(key, folder);
}

// A SYSTEM journal line; `result` is "information" or "warning".
void journal_system(const std::string& info, const char* result = "information")
{
    JournalEvent e;
    e.type = kJournalSystem;
    e.action = "system";
    e.result = result;
    e.info = info;
    UTL_log_write_journal(0, e);
}

// The computer name: the first label of the host name, lower case.
std::string computer_name()
{
    char buf[256] = {};
    // The call gets one byte less than the zeroed buffer holds, so the name is terminated even
    // when it is cut. "Mail.example.org" gives "mail". On failure the result is empty and
    // startup_once leaves s_default_domain as it was.
    if (::gethostname(buf, sizeof buf - 1) != 0)
        return {};
    std::string name(buf);
    if (auto dot = name.find('.'); dot != std::string::npos)
        name.resize(dot);
    return qor::ascii_lower(name);
}

void read_os_version()
{
    struct utsname u {};
    if (::uname(&u) != 0)
        return;
    int major = 0, minor = 0;
    // One matched number is enough. The minor part is capped at 9 so that versions keep their
    // order across major numbers: "6.1.0" gives 61, while "5.15.0" gives 59 and not 65, which
    // would rank above it.
    if (std::sscanf(u.release, "%d.%d", &major, &minor) >= 1)
        i_os_version = major * 10 + (minor > 9 ? 9 : minor);
    s_os_name = "Linux";
    i_os_is_server = 0;
    i_find_flags = 0;
}

std::string working_folder()
{
    std::string buf(4096, '\0');
    if (!::getcwd(buf.data(), buf.size()))
        return {};
    // getcwd leaves the rest of the 4,096 bytes as NULs; without the cut they would stay part of
    // the string and end up in the middle of the paths built from it. A failed call, also for a
    // path too long for the buffer, gives an empty string.
    buf.resize(std::char_traits<char>::length(buf.c_str()));
    return buf;
}

void fill_fixed_tables()
{
    cmap_ip_private.replace({{"10.*.*.*", "1"}, {"172.16-31.*.*", "1"}, {"192.168.*.*", "1"}});
}

void fill_search_and_header_tables()
{
    UTL_imap_init_search_keys();
    UTL_email_init_text_headers();
}

// The archive pseudo-account: ARCHIVE/user.ini with the archive's UIDNEXT.
void load_archive_account(const std::string& archive)
{
    const std::string ini = archive + "/user.ini";
    s_archive_account_ini = ini;
    AccountRecord record;
    // A missing file is first written with the defaults and then read back like an existing one,
    // so both cases fill the record by the same load. The record is cleared in between so that
    // nothing but the file's content remains for that load.
    if (!UTL_fs_file_exists(ini)) {
        APP_init_account_defaults(&record, "");
        APP_write_user_ini(ini, &record, "");
        record.clear();
    }
    APP_load_user_ini(ini, &record, 0);
    cmap_archive_account.replace(record);
    auto it = record.find("UIDNEXT");
    if (it != record.end() && !it->second.empty()) {
        i_archive_uidnext = std::strtoll(it->second.c_str(), nullptr, 10);
    } else {
        UTL_gui_send_server_activity(
            kNoticeError,
            "Mail backup user.ini might be damaged, please stop service, backup \"" + archive +
                "\" folder, delete the folder and resume service to rebuild",
            0);
    }
}

// Runs on each APP_global_startup call, not just the first. The loop stops at the first relocation
// run that does not report 0; the index is built afterwards even when all four runs reported 0.
void rebuild_account_index()
{
    // Relocation first: a run that finds a destination occupied reports 0;
    // try again, at most four runs in all. Then the index itself.
    for (int i = 0; i < 4; ++i)
        if (APP_rebuild_account_index(1) != 0)
            break;
    APP_rebuild_account_index(0);
}

// The one-time part of start-up, and its order matters: the data root is settled first, then the
// folders under it, then the settings, and last the lists and the domain table. It catches nothing
// itself; an exception ends the sequence at that step and is swallowed by APP_global_startup.
void startup_once()
{
    // Comes before the first folder or file is made, because a umask affects only what is created
    // after it.
    APP_set_process_umask();
    fill_fixed_tables();
    read_os_version();

    // OpenSSL 3 does its own locking; loading the strings and algorithms
    // up front keeps the first handshake from paying for it.
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);

    UTL_time_refresh_today();

    // In service mode a mailslot that cannot be opened is only worth a notice, and start-up goes
    // on. Outside service mode the working folder becomes EXEROOT and a first value for the root,
    // which the data root normally replaces further down.
    if (i_service_mode.load()) {
        if (!UTL_gui_mailslot_is_open() && !UTL_gui_open_mailslot())
            UTL_gui_send_server_activity(
                kNoticeInfo,
                "system service temporarily fails to communicate with GUI for GUI is not currently running", 0);
    } else {
        const std::string cwd = working_folder();
        if (!cwd.empty()) {
            cmap_folders.set("EXEROOT", cwd);
            s_root_dir_a = cwd;
        }
    }
    // The executable's own path, whatever the working folder or argv[0].
    if (s_exe_path.empty())
        s_exe_path = APP_read_exe_path();

    // Data root.
    const std::string appdata = APP_program_data_folder();
    UTL_fs_create_folder(appdata);
    s_appdata_dir = appdata;
    const std::string datapath_ini = appdata + "/datapath.ini";
    const qor::DataPathSettings dp = qor::read_datapath_ini(datapath_ini);
    std::string root = dp.data_path;
    // Empty when datapath.ini is missing, names no DATA_PATH or has every such line refused. The
    // program data folder then serves as data root, and the tree below is created in it.
    if (root.empty()) {
        root = appdata;
        UTL_fs_create_folder(root);
    }
    // A data root that is not taken would otherwise leave the administrator
    // looking at a fresh tree without a word: say which line and why, on
    // standard error now and in the SYSTEM journal once it is open.
    std::vector<std::string> refused_data_paths;
    for (const auto& r : dp.data_path_refused) {
        std::string text = r.key + (r.folder.empty() ? std::string() : " " + r.folder) + " in " +
                           datapath_ini + " is not used: " + r.reason + "; data root " + root;
        std::fprintf(stderr, "QorMailServer: %s\n", text.c_str());
        refused_data_paths.push_back(std::move(text));
    }
    std::fflush(stderr);
    // Only a root shorter than 260 bytes is stored in this global. The folder map below is filled
    // from `root` itself, whatever its length.
    if (root.size() < 260)
        s_root_dir_a = root;

    enter("ROOT", root);
    enter("CONF", root + "/CONFIGS");
    // The installation's own secrets (cipher key and IV, CA pass phrases),
    // made at the first start; nothing of the kind is built in.
    APP_init_installation_secrets(root + "/CONFIGS");
    i_cipher_alt_key = 0;
    enter("FILTER", root + "/CONFIGS/FILTER");
    enter("TEMPLATE", root + "/CONFIGS/TEMPLATE");
    const std::string tmpl = root + "/CONFIGS/TEMPLATE/" + std::string(kClientCertificateTemplate);
    // Written only when absent, so a template the administrator has edited survives a restart. It
    // also means that a change to the built-in text does not reach an installation that already
    // has the file.
    if (!UTL_fs_file_exists(tmpl))
        UTL_fs_write_text_as_utf8(qor::client_certificate_template_text(), tmpl);
    enter("CERTSTORE", root + "/CONFIGS/CERTSTORE");
    APP_init_cert_store();

    if (std::string name = computer_name(); !name.empty())
        s_default_domain = name;

    // Taken before the load, not after it, so a settings file saved while the load is running
    // carries a later time than this stamp.
    g_settings_read_since = std::chrono::system_clock::now().time_since_epoch().count();
    APP_load_config_ini();
    APP_detect_host_identity();

    enter("LOG", root + "/LOGS");
    s_log_dir = root + "/LOGS";
    journal_system("starting up application");
    for (const std::string& text : refused_data_paths)
        journal_system(text, "warning");

    enter("DEBUG", root + "/LOGS/DEBUG");
    UTL_fs_create_folder(root + "/HOSTS");
    UTL_fs_create_folder(root + "/HOSTS/DEFAULT");

    const std::string def = root + "/HOSTS/DEFAULT";
    // With an ARCHIVE_PATH of "/backup" the archive is "/backup/ARCHIVE"; without one it is
    // HOSTS/DEFAULT/ARCHIVE under the data root. The folder has to be entered before
    // load_archive_account, which may write user.ini into it.
    const std::string archive = dp.archive_path.empty() ? def + "/ARCHIVE" : dp.archive_path + "/ARCHIVE";
    enter("ARCHIVE", archive);
    load_archive_account(archive);

    enter("ARCHIVE-IN", def + "/ARCHIVE/INBOUND");
    enter("ARCHIVE-OUT", def + "/ARCHIVE/OUTBOUND");
    UTL_fs_create_folder(def + "/ARCHIVE/INBOX");
    UTL_fs_create_folder(def + "/MAILINGLIST");
    enter("TEMP", def + "/TEMP");
    enter("NULL", def + "/NULL");
    enter("USER", def + "/USERS");
    enter("CARD", def + "/CARD");
    APP_create_mailbox_folders("postmaster", "");
    enter("INCOMING", def + "/INCOMING");
    enter("OUTBOX", def + "/OUTBOX");
    char slot[4];
    // Makes the slot folders "01" to "95". Two digits and the terminator fit the four-byte buffer;
    // the zero padding keeps the names equally long.
    for (int i = 1; i <= 95; ++i) {
        std::snprintf(slot, sizeof slot, "%02d", i);
        UTL_fs_create_folder(def + "/OUTBOX/" + slot);
    }
    enter("HOST", root + "/HOSTS");

    // h_quit_event exists from the process's start, unsignalled until
    // shutdown begins.
    fill_search_and_header_tables();
    s_conf_smtp_postmaster = "postmaster@" + s_host_name.get();

    APP_register_list_loaders();
    APP_register_domain_table_actions();
    APP_load_alias();
    APP_load_limit_smtp();
    APP_load_ip_access();
    // The second read of the settings in this sequence, now with host detection done, the loaders
    // registered and the lists loaded. g_settings_read_since keeps the time of the first read.
    APP_load_config_ini();
    APP_build_domain_table();
    // The hooks are optional: one that nobody registered is skipped. Both run after the domain
    // table has been built.
    if (auto s = services(); s.choose_ehlo_name)
        s.choose_ehlo_name();
    if (auto s = services(); s.write_dkim_records)
        s.write_dkim_records();
    APP_load_filter_list();
}

} // namespace

namespace qor {

// Collects the accepted folders and, for the caller to report, the refused lines with their
// reasons. An unreadable file gives empty settings. Of several acceptable lines for one key the
// last wins, and a refused line does not undo an accepted one before it.
DataPathSettings read_datapath_ini(const std::string& path)
{
    DataPathSettings out;
    std::string text;
    if (!kvf_read_file(path, text))
        return out;
    std::size_t limit = kDataPathReadLimit;
    // An editor may save the file with a byte-order mark: the file is still
    // UTF-8, and its first line is read without the mark.
    constexpr std::string_view kBom = "\xEF\xBB\xBF";
    if (std::string_view(text).substr(0, kBom.size()) == kBom) {
        text.erase(0, kBom.size());
        // The limit counts bytes of the file, and the mark's three are already used up: with a
        // mark, 8,192 file bytes leave 8,189 bytes of text.
        limit -= kBom.size();
    }
    // Only the first 8,192 bytes are read. A line that runs past them is not
    // read at all (a path cut short could name another folder); it and the
    // lines after it are listed below when they name one of the two keys.
    std::string_view read = text;
    std::string_view past;
    if (text.size() > limit) {
        std::size_t end = limit;
        // A line break right at the limit means the last line fits whole and is kept. Otherwise
        // the cut moves back behind the last line feed: with a limit of 10 and a line feed at
        // index 6, `end` is 7. With no line feed before the limit nothing is read and all the text
        // goes to `past`.
        if (text[limit] != '\n' && text[limit] != '\r') {
            const std::size_t lf = text.rfind('\n', limit - 1);
            end = lf == std::string::npos ? 0 : lf + 1;
        }
        read = std::string_view(text).substr(0, end);
        past = std::string_view(text).substr(end);
    }
    for (const std::string& line : kvf_lines(read)) {
        KeyValueEntry e;
        if (!kvf_parse_line(line, KeyValueFlavor::config, e))
            continue;
        const bool data_path = ascii_iequals(e.key, "DATA_PATH");
        if (!data_path && e.key.size() > kBom.size() && std::string_view(e.key).substr(0, kBom.size()) == kBom) {
            // A mark in the middle of the file (two files run together):
            // the line is not one of the file's keys, and says so.
            const std::string_view bare = std::string_view(e.key).substr(kBom.size());
            for (const char* key : {"DATA_PATH", "ARCHIVE_PATH"})
                if (ascii_iequals(bare, key))
                    out.data_path_refused.push_back({e.value, "the line begins with a byte-order mark", key});
            continue;
        }
        // A relative path would depend on the working folder, so only values that begin with a
        // slash get past this point.
        if (e.value.empty() || e.value.front() != '/') {
            if (data_path)
                out.data_path_refused.push_back(
                    {e.value, e.value.empty() ? "no folder is given" : "the path is not absolute"});
            continue;
        }
        std::string value = trim_slashes(e.value);
        if (data_path) {
            // The data root must already hold a CONFIGS folder and is never created here, so a
            // mistyped path or a disk that is not mounted is refused instead of being filled with
            // a new tree. ARCHIVE_PATH differs: its folders are created when missing.
            if (UTL_fs_folder_exists(value + "/CONFIGS"))
                out.data_path = value;
            else
                out.data_path_refused.push_back({value, UTL_fs_folder_exists(value)
                                                            ? "the folder holds no CONFIGS folder"
                                                            : "the folder does not exist"});
        } else if (ascii_iequals(e.key, "ARCHIVE_PATH")) {
            if (UTL_fs_create_folder(value) && UTL_fs_create_folder(value + "/ARCHIVE"))
                out.archive_path = value;
        }
    }
    // These lines only add refusals and never set a path, even when the folder they name would be
    // acceptable.
    for (const std::string& line : kvf_lines(past)) {
        KeyValueEntry e;
        if (!kvf_parse_line(line, KeyValueFlavor::config, e))
            continue;
        for (const char* key : {"DATA_PATH", "ARCHIVE_PATH"})
            if (ascii_iequals(e.key, key))
                out.data_path_refused.push_back(
                    {e.value, "the line is past the first 8,192 bytes of the file, which are all that is read", key});
    }
    return out;
}

// A multipart/mixed message that holds the text and HTML versions in an inner
// multipart/alternative, followed by the base64 attachment. Each delimiter line is "--" plus the
// boundary named in the header, and the closing one has "--" after it as well, so a boundary must
// be changed everywhere at once. The %NAME% placeholders are returned unfilled.
std::string client_certificate_template_text()
{
    static constexpr const char* kLines[] = {
        "Subject: QOR TLS Certificate to be installed within your email client software",
        "Content-Type: multipart/mixed;",
        " boundary=\"------------060706030906070605010805\"",
        "",
        "This is a multi-part message in MIME format.",
        "--------------060706030906070605010805",
        "Content-Type: multipart/alternative;",
        " boundary=\"------------040100080104060604090008\"",
        "",
        "",
        "--------------040100080104060604090008",
        "Content-Type: text/plain; charset=UTF-8; format=flowed",
        "Content-Transfer-Encoding: 8bit",
        "",
        "To %FULLNAME% or whom it may concern:",
        "",
        "Your TLS Certificate has been created and approved with a unique serial number of '%CERTSN%'. "
        "If your mail client software supports TLS Certificate authentication, you may use it to log on "
        "your mail server to access the following services:",
        "",
        "        IMAP: STARTTLS through TCP port 143, SSL through TCP port 993",
        "",
        "        POP3: STLS through TCP port 110, SSL through TCP port 995",
        "",
        "        SMTP: STARTTLS through Submission TCP port 587",
        "",
        "By default, your mail administrator has assigned you with the following logon authentication "
        "method(s) as: %AUTHWITH%, %AUTHDETAIL%.",
        "",
        "Please refer to %EXPLAINURL% for mail client setup instructions.",
        "",
        "The attached file of /info.p12/, created in PKCS#12 format, is your TLS Certificate. If being "
        "prompted for a password while importing this TLS Certificate into Windows' *Certificate STORE* "
        "or *Security Token*, please use the password from your email account.",
        "",
        "",
        "--------------040100080104060604090008",
        "Content-Type: text/html; charset=UTF-8",
        "Content-Transfer-Encoding: 8bit",
        "",
        "<html>",
        "  <head>",
        "    <meta http-equiv=\"content-type\" content=\"text/html; charset=UTF-8\">",
        "  </head>",
        "  <body bgcolor=\"#FFFFFF\" text=\"#000000\">",
        "    <p>To %FULLNAME% or whom it may concern:</p>",
        "    <p>Your <b>TLS Certificate</b> has been created and approved with a unique serial number of "
        "'%CERTSN%'. If your <b>mail client software</b> supports <b>TLS Certificate</b> authentication, "
        "you may use it to log on your mail server to access the following services:</p>",
        "    <blockquote>",
        "      <ul>",
        "        <li>IMAP: STARTTLS through TCP port 143, SSL through TCP port 993</li>",
        "        <li>POP3: STLS through TCP port 110, SSL through TCP port 995</li>",
        "        <li>SMTP: STARTTLS through Submission TCP port 587</li>",
        "      </ul>",
        "    </blockquote>",
        "    <p>By default, your mail administrator has assigned you with the following logon "
        "authentication method(s) as: %AUTHWITH%, %AUTHDETAIL%.</p>",
        "    <p>Please refer to %EXPLAINURL% for mail client setup instructions.</p>",
        "    <p>The attached file of <i>info.p12</i>, created in PKCS#12 format, is your <b>TLS "
        "Certificate</b>. If being prompted for a password while importing this <b>TLS Certificate</b> "
        "into Windows' <b>Certificate STORE</b> or <b>Security Token</b>, please use the password from "
        "your email account.</p>",
        "  </body>",
        "</html>",
        "",
        "--------------040100080104060604090008--",
        "",
        "--------------060706030906070605010805",
        "Content-Type: application/octet-stream;",
        " name=\"info.p12\"",
        "Content-Transfer-Encoding: base64",
        "Content-Disposition: attachment;",
        " filename=\"info.p12\"",
        "",
        "%CERTBASE64%",
        "--------------060706030906070605010805--",
    };
    std::string text;
    for (const char* line : kLines) {
        text += line;
        text += "\r\n";
    }
    return text;
}

// Makes the next APP_global_startup run the full sequence again. Taking the start-up mutex keeps
// it from cutting into a start-up on another thread. Other globals, such as the loaded settings
// and the thread counters, keep their values.
void reset_startup_for_tests()
{
    std::lock_guard<std::recursive_mutex> g(g_startup_mutex);
    g_startup_done = false;
    g_settings_read_since = 0;
    cmap_folders.clear();
    s_log_dir = "";
}

} // namespace qor

// `edit` works on the shared object itself, so hooks set by earlier calls stay unless it
// overwrites them. It runs with the non-recursive mutex held and must not call this function
// again.
void APP_startup_register_services(const std::function<void(qor::StartupServices&)>& edit)
{
    std::lock_guard<std::mutex> g(g_services_mutex);
    edit(g_services);
}

// Takes write permission from the group and all permissions from others: a folder requested with
// mode 0777 is created as 0750, a file requested with 0666 as 0640.
void APP_set_process_umask()
{
    ::umask(027);
}

int APP_startup_done()
{
    return g_startup_done.load() ? 1 : 0;
}

std::optional<std::chrono::system_clock::time_point> APP_settings_read_since()
{
    const std::int64_t ticks = g_settings_read_since.load();
    // 0 is the "not yet" mark and must not be turned into a time, or callers would get the clock's
    // epoch. Other values are ticks in the clock's own duration, so the conversion loses nothing.
    if (ticks == 0)
        return std::nullopt;
    return std::chrono::system_clock::time_point(std::chrono::system_clock::duration(ticks));
}

// No exception leaves this function and it returns nothing, so a caller learns from
// APP_startup_done whether the one-time part completed. A failed index rebuild does not show
// there, since the flag is already set by then.
void APP_global_startup()
{
    std::lock_guard<std::recursive_mutex> g(g_startup_mutex);
    try {
        if (!g_startup_done.load()) {
            startup_once();
            g_startup_done = true;
        }
        rebuild_account_index();
    } catch (...) {
        // A failing step leaves what it could do; the later users of the
        // missing pieces meet the failure.
    }
}

void APP_global_begin_shutdown_pre()
{
    try {
        if (i_conf_debug_level.load() > 0)
            UTL_log_trace_enter("APP_global_begin_shutdown_pre");
        // The flag is set before the event so that a thread woken by the event already finds
        // i_quit at 1.
        i_quit = 1;
        h_quit_event.set();
    } catch (...) {
        return;
    }
    i_outbox_started = 0;
}

// Sets the flag and the event itself, so it also works when APP_global_begin_shutdown_pre was not
// called, and repeating them is harmless. Returns 1 when all steps ran, even if some threads were
// still counted after the wait, and 0 when a step threw, in which case the steps after it are left
// out.
int APP_global_shutdown()
{
    try {
        // The users report is a temporary file and is removed on the way out. An empty result for
        // TEMP skips this; otherwise the path would point into the root of the file system.
        if (const std::string temp = APP_folder("TEMP"); !temp.empty()) {
            const std::string report = temp + "/" + kUsersReportFile;
            if (UTL_fs_file_exists(report))
                UTL_fs_delete_file(report);
        }
        journal_system("shutting down application");
        i_quit = 1;
        h_quit_event.set();
        // Waiting threads see the event and leave; give them up to a second.
        wait_counters_zero({&i_threads_watchers, &i_threads_netwatch, &i_threads_workers, &i_threads_outbox},
                           std::chrono::milliseconds(1000), std::chrono::milliseconds(50));
        if (UTL_gui_mailslot_is_open())
            UTL_gui_close_mailslot();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return 1;
    } catch (...) {
        return 0;
    }
}
