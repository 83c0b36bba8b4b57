/*
 * Turns an installed add-on folder into a web server that this machine can run as a service, and
 * answers the page clicks and configuration hooks that ask for it. APP_setup_lumo_addon does the
 * work in one ordered run: folder, program files, web documents, php.ini, certificate copies,
 * httpd.conf, ports, service. The first step that fails ends the run with 0. Certificates come
 * before httpd.conf because that file is generated differently when a chain file was copied, and
 * the service comes last because its command line names that file. The folder that was found is
 * handed on through the RIZEZUV_BASE_PATH setting.
 */
#include "console/AddonSetup.h"

#include "config/CertAuthority.h"
#include "config/CertStore.h"
#include "config/ConfigKeys.h"
#include "config/ConfigLoad.h"
#include "config/KeyValueFile.h"
#include "config/PasswordCipher.h"
#include "console/Dialogs.h"
#include "console/QorInputDlg.h"
#include "console/QorMsrvDlgb.h"
#include "console/VCardEditor.h"
#include "core/AppState.h"
#include "core/DavConfig.h"
#include "core/FileSystem.h"
#include "core/Sanitize.h"
#include "core/Status.h"
#include "core/SystemHelpers.h"
#include "core/Text.h"
#include "core/TextFile.h"
#include "delivery/Dns.h"
#include "server/ServiceControl.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qor::console {

namespace {

// A silent caller gets this text alone; the message box adds kInstallByHand to it.
constexpr const char* kNotInstalled =
    "Error: LUMO root directory does not exist and it may not yet be installed.  Download and install now (10MB)？";
// Goes out together with the result 0: the folder is saved by then, but none of the set-up steps
// has run.
constexpr const char* kFound = "Error: LUMO root directory does not exist, search attempt initiated and directory found";
constexpr const char* kCannotBeFound = "Error: LUMO software cannot be found in defined root directory";
// Nothing is downloaded here: the question of the text above gets this answer.
constexpr const char* kInstallByHand =
    "\n\nThis server downloads nothing: install the add-on on this machine and set its folder "
    "(Add-on folder) on the Settings tab.";

// The add-on's files, relative to its folder.
constexpr const char* kMarker = "LUMO.ico";
constexpr const char* kHttpd = "Apache2/bin/httpd";
constexpr const char* kHttpdTemplate = "Apache2/conf/httpd.conf.qorms";
constexpr const char* kPhpModule = "php5/php5apache2_2.dll";
constexpr const char* kPhpTemplate = "php5/php.ini.qorms";
constexpr const char* kVersionText = "HTDOCS/ver.txt";

// Trailing slashes are dropped so that the result has a single separator: "/opt/x//" and
// "LUMO.ico" give "/opt/x/LUMO.ico". An empty base gives a path under "/", so callers rule out an
// empty folder first.
std::string join(std::string base, const std::string& rel)
{
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    return base + "/" + rel;
}

// An existing folder is not enough: the marker file must be in it, so a leftover or mistyped path
// is not taken for the add-on.
bool is_addon_folder(const std::string& folder)
{
    return !folder.empty() && UTL_fs_folder_exists(folder) && UTL_fs_file_exists(join(folder, kMarker));
}

// A file that can't be read gives "", the same as an empty one. The version comparison relies on
// this: a data root without a ver.txt differs from an add-on that states a version, and so gets
// the documents copied.
std::string read_small(const std::string& path)
{
    std::string text;
    if (UTL_fs_read_text_file(path, text, 4096) < 0) text.clear();
    return text;
}

// Some local address is one of `addresses`.
bool any_local(const StringArray& addresses)
{
    // One snapshot serves the whole loop, so all addresses are compared with the same set of local
    // hosts.
    const auto local = cmap_local_hosts.snapshot();
    for (const std::string& a : addresses)
        if (local->count(a)) return true;
    return false;
}

// The certificate's name: the primary domain, unless its A records are
// known and none is local; then the last MX host with a local address.
std::string certificate_name()
{
    std::string name = APP_config_value("SMTP_PRIMARY_DOMAIN");
    if (name.empty()) return name;
    StringArray a;
    // A failed lookup keeps the primary domain, just as a local address does. Only a successful
    // answer without a local address leads on to the MX hosts.
    if (!UTL_dns_get_a_records(name, a) || any_local(a)) return name;
    std::string host_text;
    StringArray hosts;
    if (UTL_dns_get_mx_records(name, host_text, &hosts) != 1) return name;
    const std::string primary = name;
    // The loop doesn't stop at a match, so a later host replaces an earlier one: with mx1 local,
    // mx2 remote and mx3 local the result is mx3. With no local host the primary domain stays.
    for (const std::string& host : hosts) {
        StringArray ha;
        if (UTL_dns_get_a_records(host, ha) && any_local(ha)) name = host;
    }
    return name.empty() ? primary : name;
}

// A stream socket can be bound on the port on every local address.
bool port_free(int port)
{
    // Port 0 must be refused here, because bind would take it as a request for any free port and
    // succeed. It is also what port_of returns for an unusable setting.
    if (port <= 0 || port > 65535) return false;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // The wildcard address makes the bind fail when another socket already listens on the port on
    // just one local IPv4 address.
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    // The socket is bound but never listens, and it is closed at once: the port is tested, not
    // reserved.
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
}

int port_of(const char* key)
{
    const std::string v = APP_config_value(key);
    // Five digits at most keep std::stoi from overflowing and throwing. "99999" still passes and
    // becomes 99999, which port_free then refuses; "80a", "-1" and an empty value give 0.
    if (v.empty() || v.size() > 5 || v.find_first_not_of("0123456789") != std::string::npos) return 0;
    return std::stoi(v);
}

// The add-on's web service: the add-on's server program in the foreground
// with the generated configuration.
ServiceDefinition addon_service(const std::string& base, const std::string& conf)
{
    ServiceDefinition def;
    def.name = APP_service_unit_name(APP_service_name_of(1));
    def.description = "Collaboration add-on web server (DAV, CalDAV, CardDAV) of QOR Mail Server";
    // The command names the httpd.conf in the configuration folder, not the add-on's template, so
    // that file has to be generated before the service is started.
    def.command = {join(base, kHttpd), "-f", join(conf, "httpd.conf"), "-DFOREGROUND"};
    return def;
}

}  // namespace

namespace {

// The add-on's folder: where its installer recorded it (LUMO_BASE_PATH),
// else its installer's default folder.
bool locate_folder(std::string& folder)
{
    // Both candidates must pass is_addon_folder, so a recorded path that has since gone falls
    // through to the default. When the result is false, `folder` still holds the last path tried
    // and must not be used.
    folder = APP_config_value("LUMO_BASE_PATH");
    if (is_addon_folder(folder)) return true;
    folder = APP_config_value("RIZEZUV_DEFAULT_BASE_PATH");
    if (folder.empty()) folder = qor::kDefaultAddonBasePath;  // the installer's own default
    return is_addon_folder(folder);
}

}  // namespace

bool APP_lumo_addon_in_use() { return APP_config_value("RIZEZUV_INTEGRATION_ENABLED") == "YES"; }

// Changes only the settings in memory, by replacing the whole map with an altered copy; readers
// holding an older snapshot are not disturbed. Writing the path to the configuration is left to
// the caller.
int APP_locate_lumo_base_path()
{
    std::string folder;
    if (!locate_folder(folder)) return 0;
    auto config = *cmap_config.snapshot();
    config["RIZEZUV_BASE_PATH"] = folder;
    cmap_config.replace(std::move(config));
    return 1;
}

int APP_setup_lumo_addon(int silent, std::string* text)
{
    std::string progress;
    // Returns 0 so that a step can leave with "return fail(...)". The caller's text becomes the
    // error alone; progress lines gathered so far are not delivered.
    auto fail = [&](const std::string& error) {
        if (text) *text = error;
        if (!silent) AfxMessageBox(error);
        return 0;
    };
    // Lines are only collected here and are handed over at the end of a run that succeeds.
    auto done = [&](const std::string& line) { progress += "[●] " + line + "\n"; };

    const std::string base = APP_config_value("RIZEZUV_BASE_PATH");
    // Only the folder's existence is tested, without the marker; the program files are checked
    // further down.
    if (base.empty() || !UTL_fs_folder_exists(base)) {
        if (!APP_locate_lumo_base_path()) {
            if (text) *text = kNotInstalled;
            if (!silent) AfxMessageBox(std::string(kNotInstalled) + kInstallByHand);
            return 0;
        }
        // Read again because APP_locate_lumo_base_path has just set it in memory; `base` still
        // holds the old value.
        const std::string found = APP_config_value("RIZEZUV_BASE_PATH");
        APP_write_config_key("RIZEZUV_BASE_PATH", found);
        // The set-up can run while no main dialog exists, so the page is updated only when there
        // is one.
        if (CQorMsrvDlgb* dlg = p_main_dialog.load())
            dlg->QueueSetHtml("IDH_RIZEZUV_BASE_PATH", UTL_str_html_escape(found));
        // The run stops although the folder was found. The next call finds RIZEZUV_BASE_PATH set
        // and goes on from there.
        return fail(kFound);
    }
    if (!UTL_fs_file_exists(join(base, kHttpd))) {
        if (text) *text = kCannotBeFound;
        if (!silent) AfxMessageBox(std::string(kCannotBeFound) + kInstallByHand);
        return 0;
    }
    done("LUMO root directory set up successfully");
    // Every file that later steps read is checked before anything is copied or generated, so an
    // incomplete add-on leaves the data root and the configuration folder as they were.
    for (const char* rel : {kHttpdTemplate, kPhpModule, kPhpTemplate, kVersionText})
        if (!UTL_fs_file_exists(join(base, rel))) return fail(kCannotBeFound);

    const std::string root = APP_folder("ROOT");
    const std::string conf = APP_folder("CONF");
    const std::string addon_version = read_small(join(base, kVersionText));
    const std::string root_version = read_small(join(root, kVersionText));
    // The documents are copied only when the two version texts differ, so a repeated set-up of the
    // same version skips the tree copy.
    if (!ascii_iequals(addon_version, root_version)) {
        if (!UTL_fs_copy_folder_tree(join(base, "HTDOCS"), root, 1)) return fail(kCannotBeFound);
        done("HTDOCS set up correctly");
    }
    if (!UTL_dav_make_config_file(join(base, kPhpTemplate), join(conf, "php.ini"), "php.ini", 0))
        return fail("Error: errors occurs while configuring php.ini ");
    done("httpd.conf and php.ini configuration files set up correctly");

    // Becomes true only after a chain file was copied, and decides the last argument of the
    // httpd.conf generation below.
    bool chain = false;
    const std::string name = certificate_name();
    // Without a primary domain there is no certificate name: the whole TLS part is skipped and
    // `chain` stays false.
    if (!name.empty()) {
        const std::string crt = APP_get_cert_path(name, kCertCrt);
        const std::string key = APP_get_cert_path(name, kCertKey);
        const std::string chn = APP_get_cert_path(name, kCertChn);
        const std::string pwd = APP_get_cert_path(name, kCertPwd);
        // An existing certificate is used as it is. A new one is made only when the file is
        // absent, with an empty pass phrase and the postmaster's address.
        if (!UTL_fs_file_exists(crt)) {
            std::string message;
            if (!UTL_ssl_make_certificate(&message, "", name, "US", "CALIFORNIA", "SAN FRANCISCO", "", "",
                                          s_conf_smtp_postmaster.get(), 0)) {
                UTL_gui_send_server_activity_if_changed(
                    1, "attempted to build SSL certificate for: " + name + ", but failed. it may be caused by: " + message,
                    "81");
                return 0;
            }
        }
        // The web server gets copies under the fixed name "localhost.apache", so its file names
        // stay the same whichever domain was chosen, and the mail server's own files are not
        // altered.
        if (!UTL_fs_copy_file(crt, APP_get_cert_path("localhost.apache", kCertCrt), "LUMO"))
            return fail("Error: error occurs while duplicating TLS certificate");
        // The private key's copy is the owner's alone.
        std::string key_text;
        const std::string key_copy = APP_get_cert_path("localhost.apache", kCertKey);
        // A result of 0 or less stops here, so an empty key file fails like an unreadable one. The
        // chmod also narrows a copy left by an earlier run with a wider mode.
        if (UTL_fs_read_text_file(key, key_text, 1u << 20) <= 0 || !UTL_fs_write_to_file(key_text, key_copy, 0600) ||
            ::chmod(key_copy.c_str(), 0600) != 0)
            return fail("Error: error occurs while duplicating TLS private keys");
        done("TLS certificate and private key set up successfully");
        if (UTL_fs_file_exists(chn)) {
            if (!UTL_fs_copy_file(chn, APP_get_cert_path("localhost.apache", kCertChn), "LUMO"))
                return fail("Error: error occurs while duplicating TLS certificate chain file");
            chain = true;
        }
        done("TLS certificate chain file set up correctly");
        if (UTL_fs_file_exists(pwd)) {
            const std::string stored = UTL_str_trim_a(read_small(pwd));
            std::string pass;
            // The .pwd content is stored encrypted, so it is decrypted first. A pass phrase that
            // is absent, empty or can't be decrypted skips the removal and leaves the copy as made
            // above.
            if (!stored.empty() && APP_decrypt_password(stored, &pass) && !pass.empty()) {
                std::string message;
                // Apache asks for the pass phrase of an enciphered key when it starts, and a
                // service has nobody to answer. This must follow the plain copy, which would
                // otherwise put the enciphered key back.
                if (!RipRsaPrivateKeyPass(&message, pass, key, key_copy))
                    return fail("Error: error occurs while removing password from TLS private key: " + message);
            }
        }
        done("TLS private key password removed successfully(for Apache)");
    }
    if (!UTL_dav_make_config_file(join(base, kHttpdTemplate), join(conf, "httpd.conf"), "httpd.conf", chain ? 1 : 0))
        return fail("Error: errors occurs while configuring httpd.conf");

    const std::string service = APP_service_name_of(1);
    int running = 0;
    const int exists = APP_query_service_running(service, running);
    // A running service holds these ports itself, so probing them would report its own sockets as
    // a conflict.
    if (!(exists == 1 && running)) {
        for (const char* key : {"RIZEZUV_DAV_PORT", "RIZEZUV_CALDAVS_PORT", "RIZEZUV_CARDDAVS_PORT"}) {
            const int port = port_of(key);
            if (!port_free(port))
                return fail("Error: the port " + std::to_string(port) + " required for LUMO execution is not available");
        }
    }
    done("All required ports for LUMO execution set up correctly");

    // A registered service is left as it is, running or stopped. A new one is installed only when
    // the integration is switched on; otherwise the set-up still succeeds without a service.
    if (exists == 1) {
        done(running ? "LUMO windows service Apache(DAV) is running" : "LUMO windows service Apache(DAV) has been stopped");
    } else if (ascii_iequals(APP_config_value("RIZEZUV_INTEGRATION_ENABLED"), "YES")) {
        auto control = make_service_control();
        const ServiceOutcome o = control->install(addon_service(base, conf));
        if (!o.ok())
            return fail("Error: the service Apache(DAV) could not be set up: " +
                        (o.text.empty() ? std::string("administrator rights are required") : o.text));
        done("Set up as a service (Apache(DAV), not started yet)");
    }
    if (text) *text = progress;
    if (!silent) AfxMessageBox(progress);
    return 1;
}

// Runs the action whose code the page sends as the click's data; a code not listed below does
// nothing more.
void OnLumoUtility(CQorMsrvDlgb&, const PageClick& click)
{
    i_lumo_service_polls = 30;
    const std::string code = UTL_str_trim_a(click.data);
    if (code == "0") {
        APP_setup_lumo_addon(0, nullptr);
    } else if (code == "1") {
        std::string text;
        // The set-up runs silently here, and the service is started only when it returned 1.
        // Errors go to the server activity instead of a message box.
        if (APP_setup_lumo_addon(1, &text)) {
            ServiceOutcome o;
            APP_start_service(1, &o);
            if (!o.ok()) UTL_gui_send_server_activity(1, "the add-on's web service did not start: " + o.text, 1);
        } else {
            UTL_gui_send_server_activity(4, text, 1);
        }
    } else if (code == "2") {
        APP_stop_service(1, 0);
    } else if (code == "3") {
        APP_vcard_create();
    } else if (code == "4") {
        APP_vcard_edit();
    } else if (code == "5") {
        APP_vcard_manage();
    }
}

void OnPickLumoTimeZone(CQorMsrvDlgb& dlg)
{
    QorInputDlg pick;
    std::map<std::string, std::string> choices;
    for (const std::string& z : APP_lumo_time_zones()) choices[z] = z;
    pick.FillChoices(choices);
    if (pick.DoModal() != IDOK) return;
    const std::string zone = UTL_str_trim_a(pick.m_strSelected);
    // An empty selection counts as no choice and leaves the setting unchanged.
    if (zone.empty()) return;
    // Only a name of the list reaches config.ini.
    bool listed = false;
    // The selection comes back from the page, so it is compared again with the list that was
    // offered.
    for (const std::string& z : APP_lumo_time_zones()) listed = listed || z == zone;
    if (!listed) return;
    APP_write_config_key("RIZEZUV_TIMEZONE", zone);
    dlg.SetHtmlLocked("IDH_RIZEZUV_TIMEZONE", UTL_str_html_escape(zone));
}

void APP_register_addon_setup()
{
    // The configuration loader's add-on work (a changed RIZEZUV_ key).
    APP_config_register_services([](qor::ConfigServices& c) {
        c.addon_service_state = [] {
            int running = 0;
            // Any answer other than 1 counts as missing, so a failed query is treated like a
            // service that isn't registered.
            if (APP_query_service_running(APP_service_name_of(1), running) != 1) return qor::AddonServiceState::missing;
            return running ? qor::AddonServiceState::running : qor::AddonServiceState::stopped;
        };
        c.addon_stop_service = [] { APP_stop_service(1, 1); };
        c.addon_delete_service = [] { APP_delete_service(1); };
        c.addon_start_service = [] { APP_start_service(1); };
        // Silent, so the loader gets the error as text and no message box opens.
        c.addon_setup = [](std::string& error_text) { return APP_setup_lumo_addon(1, &error_text); };
        // Calls locate_folder directly: the loader receives the path, and the settings in memory
        // are not replaced as APP_locate_lumo_base_path would do.
        c.addon_locate_base_path = [](std::string& path) { return locate_folder(path); };
    });
    APP_console_register_services([](ConsoleServices& s) {
        s.events.push_back({"IDH_RIZEZUV_BTN", [](CQorMsrvDlgb& dlg, const PageClick& c) { OnLumoUtility(dlg, c); }});
        s.events.push_back({"IDH_RIZEZUV_B1", [](CQorMsrvDlgb& dlg, const PageClick&) { OnPickLumoTimeZone(dlg); }});
    });
}

}  // namespace qor::console
