/*
 * Fills the summary page from the console's shared state and configuration. UpdateSummaryPage has
 * the text functions build the markup of the larger entries from plain arguments and writes the
 * elements with SetHtmlLocked. The health and firewall entries belong to hooks that other parts
 * set through APP_summary_register_checks; without a hook a placeholder is shown. The page is
 * filled once at the first fill, and again on a configuration-changed message if
 * i_gui_refresh_summary was raised.
 */
#include "console/SummaryTab.h"

#include "config/ConfigLoad.h"
#include "config/Domains.h"
#include "config/IpAccess.h"
#include "console/QorMsrvDlgb.h"
#include "console/ServiceThreads.h"
#include "core/AppState.h"
#include "core/Sanitize.h"
#include "core/Text.h"
#include "core/Trace.h"
#include "core/Validators.h"
#include "delivery/Antivirus.h"
#include "platform/CaseFold.h"
#include "server/ServiceControl.h"

#include <cstdio>
#include <mutex>
#include <thread>
#include <sys/utsname.h>

namespace qor::console {

// The elements that get the placeholder while no update_summary_page_partial hook is set. With a
// hook, UpdateSummaryPage writes none of them, so the hook has to cover them all.
const std::vector<std::string> kHealthVerdictElements = {
    "IDH_MX_AVAIL", "IDH_SPF_AVAIL", "IDH_SRV_AVAIL", "IDH_PTR_AVAIL", "IDH_SPAMHAUS",
    "IDH_DKIM",     "IDH_IP_REPU",   "IDH_SSL_CERT_INFO",
};

namespace {

std::mutex g_checks_mu;
// The static inside the function is built on first use, so registration does not depend on the
// order in which globals are initialized. Callers hold g_checks_mu while they use the reference.
SummaryChecks& checks_slot()
{
    static SummaryChecks c;
    return c;
}
// Returns a copy, so the hooks run without the lock and may take as long as they need.
SummaryChecks checks()
{
    std::lock_guard<std::mutex> g(g_checks_mu);
    return checks_slot();
}

// The page's wrappers. Tooltips are made single-line and quote-free; the
// values shown are escaped for the page.
std::string warning(const std::string& html) { return "<span class=yface>" + html + "</span>"; }
// Only `value` is escaped. `tooltip` goes into a single-quoted attribute as it is, so it must not
// contain an apostrophe; the address list writes &#039; for that reason.
std::string bold_entry(const std::string& tooltip, const std::string& value)
{
    return "<span class=bface title='" + tooltip + "'>" + UTL_str_html_escape(value) + "</span>";
}
std::string explained_entry(const std::string& tooltip, const std::string& value)
{
    return "<span class=lface title='" + tooltip + "'>" + UTL_str_html_escape(value) + "</span>";
}

// "xn--" starts the ASCII form of an internationalized name. The length test keeps shorter keys
// from matching.
bool starts_with_xn(const std::string& key)
{
    return key.size() >= 4 && qor::ascii_iequals(std::string_view(key).substr(0, 4), "xn--");
}

std::string trimmed(std::string s)
{
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    const auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// Copies the keys in the map's own order, which becomes the order of the entries on the page.
std::vector<std::string> keys_of(const qor::TextMap& map)
{
    std::vector<std::string> keys;
    keys.reserve(map.size());
    for (const auto& [key, value] : map) keys.push_back(key);
    return keys;
}

}  // namespace

// `edit` receives the current hooks, so several parts can each set their own without erasing the
// others. It runs with g_checks_mu held and must not register again or refresh the page from
// inside, as the mutex is not recursive.
void APP_summary_register_checks(const std::function<void(SummaryChecks&)>& edit)
{
    std::lock_guard<std::mutex> g(g_checks_mu);
    edit(checks_slot());
}

// Lists the public address first, then the local ones. `has_lan` is only ever set to true here, so
// the caller must initialize it. An empty `is_private` function is allowed; no address is then
// marked as LAN.
std::string APP_summary_address_list(const std::string& public_address, const std::vector<std::string>& local_hosts,
                                     const std::function<bool(const std::string&)>& is_private, bool& has_lan)
{
    std::string list;
    if (!public_address.empty())
        list = bold_entry("primary IP address: mail server&#039;s public IP address presented on Internet",
                          public_address);
    for (const std::string& key : local_hosts) {
        // The public address is already at the head of the list and may also be among the host's
        // own addresses.
        if (qor::ascii_iequals(key, public_address)) continue;
        if (!list.empty()) list += ", ";
        // Tested before is_private, so the loopback address keeps its own label and never raises
        // has_lan, even if is_private would accept it.
        if (key == "127.0.0.1") {
            list += explained_entry("localhost IP address: localhost IP address representing server host itself", key);
        } else if (is_private && is_private(key)) {
            list += explained_entry(
                "local(LAN) IP address: local IP address, only effective in private network (aka virtual IP)", key);
            has_lan = true;
        } else {
            list += UTL_str_html_escape(key);
        }
    }
    return trimmed(list);
}

// Builds two lists in one pass: the returned markup for the page, and `gui_list`, the bare names
// joined by commas without blanks or escaping. With primary "a.example", domains "b.example" and
// "pc1", and computer name "pc1", the page shows all three, while gui_list is
// "a.example,b.example".
std::string APP_summary_domain_list(const std::string& primary, const std::vector<std::string>& domains,
                                    const std::string& computer_name, std::string& gui_list)
{
    std::string list;
    gui_list.clear();
    if (!primary.empty()) {
        list = bold_entry("primary domain: main domain name hosted on mail server", primary);
        gui_list = primary;
    }
    auto append = [&list](const std::string& entry) {
        if (!list.empty()) list += ", ";
        list += entry;
    };
    for (const std::string& key : domains) {
        // Leaves out the special entries, IPv4 addresses, the primary domain already shown, and
        // names in ASCII "xn--" form. Domain names are compared with case folding, since they may
        // contain non-ASCII letters.
        if (qor::ascii_iequals(key, "default") || qor::ascii_iequals(key, "localhost") ||
            UTL_net_is_ipv4_address(key) || (!primary.empty() && qor::casefold_equal(key, primary)) ||
            starts_with_xn(key))
            continue;
        if (!computer_name.empty() && qor::casefold_equal(key, computer_name)) {
            append(explained_entry("computer name can also be used as domain name only in private network", key));
            // Skips the code that extends gui_list, so the computer name appears on the page only.
            continue;
        }
        if (UTL_str_has_8bit_chars(key)) {
            std::string ascii;
            // A name that cannot be converted is left out of both lists.
            if (!UTL_str_idn_to_ascii(key, ascii)) continue;
            append("<span class=lface title='IDN (Internationalized Domain Name): " + UTL_str_make_gui_safe_w(ascii) +
                   "'>" + UTL_str_html_escape(key) + "</span>");
        } else {
            append(UTL_str_html_escape(key));
        }
        if (!gui_list.empty()) gui_list += ",";
        gui_list += key;
    }
    return trimmed(list);
}

// An unrecognized machine name adds no architecture, and a CPU count of 0 or 1 adds no CPU text.
// "x86_64" with 8 CPUs appends " 64-bit (x64), 8-core CPU"; "i386" to "i686" count as 32-bit.
std::string APP_summary_os_text(const std::string& os_name, const std::string& machine, unsigned cpus)
{
    std::string text = UTL_str_html_escape(os_name);
    if (machine == "x86_64" || machine == "amd64")
        text += " 64-bit (x64)";
    else if (machine == "ia64")
        text += " 64-bit (Itanium)";
    else if (machine.size() == 4 && machine[0] == 'i' && machine.substr(2) == "86" && machine[1] >= '3' && machine[1] <= '6')
        text += " 32-bit (x86)";
    if (cpus == 2)
        text += ", dual-core CPU";
    else if (cpus > 2)
        text += ", " + std::to_string(cpus) + "-core CPU";
    return text;
}

// When `active` is true, a false `nod32` means AVAST. The longest text, with three ten-digit
// counts, fits well within the buffer.
std::string APP_summary_antivirus_text(bool active, bool nod32, unsigned scanned, unsigned infected, unsigned skipped)
{
    if (!active) return "no compatible antivirus software or antivirus integration disabled";
    char line[256];
    if (nod32)
        std::snprintf(line, sizeof line,
                      "integrated with NOD32, %u mail(s) scanned, %u virus(es) found, %u mail(s) skipped (unable to process)",
                      scanned, infected, skipped);
    else
        std::snprintf(line, sizeof line,
                      "integrated with AVAST, %u mail(s), %u virus(es) found, %u mail(s) skipped (unable to process)",
                      scanned, infected, skipped);
    return line;
}

void CQorMsrvDlgb::UpdateSummaryPage()
{
    UTL_log_tracef("<TRACE> %s()", "CQorMsrvDlgb::UpdateSummaryPage");
    if (!p_main_dialog.load()) return;

    // The stopped texts, once: the status records own these elements later.
    if (i_service_running.load() == 0 && m_bShowStartHint == 1) {
        // Cleared on the first pass, so later refreshes do not overwrite what the status records
        // have written since.
        m_bShowStartHint = 0;
        // The START link is offered only if this process may control the service; otherwise a
        // plain note takes its place.
        SetHtmlLocked("IDH_SRVC_RUNNING_SOLUTION",
                      APP_service_control_needs_root()
                          ? ", <span class=yface>needs root</span> to start it"
                          : ", you can <span class=aface id='ButtonStartService'>START</span> it if necessary");
        SetHtmlLocked("IDH_SRVC_RUNNING", warning("stopped"));
        SetHtmlLocked("IDH_SMTP_RUNNING", warning("standard stopped"));
        SetHtmlLocked("IDH_SMTPSSL_RUNNING", warning(", SSL/TLS already stopped"));
        SetHtmlLocked("IDH_POP3_RUNNING", warning("standard stopped"));
        SetHtmlLocked("IDH_POP3SSL_RUNNING", warning(", SSL/TLS already stopped"));
        SetHtmlLocked("IDH_IMAP_RUNNING", warning("standard stopped"));
        SetHtmlLocked("IDH_IMAPSSL_RUNNING", warning(", SSL/TLS already stopped"));
    }

    bool has_lan = false;
    // The snapshot is a temporary that lives until the end of this statement, long enough for
    // keys_of to copy the keys out of it.
    SetHtmlLocked("IDH_IP_LIST",
                  APP_summary_address_list(s_server_name.get(), keys_of(*cmap_local_hosts.snapshot()),
                                           [](const std::string& a) { return is_ip_allowed(3, a) == 1; }, has_lan));
    // Only raised here: a later refresh that finds no LAN address leaves the flag set.
    if (has_lan) m_bHasLanAddress = 1;

    // The domain table first, so that the list shows the current settings.
    APP_build_domain_table();
    std::string gui_list;
    SetHtmlLocked("IDH_DOMAIN_LIST", APP_summary_domain_list(UTL_str_trim_w(APP_config_value("SMTP_PRIMARY_DOMAIN")),
                                                             keys_of(*cmap_domains.snapshot()),
                                                             s_default_domain.get(), gui_list));
    s_gui_domain_list = gui_list;

    // One copy serves the whole refresh, so a hook registered meanwhile takes effect from the next
    // one.
    const SummaryChecks c = checks();
    if (c.update_summary_page_partial)
        c.update_summary_page_partial(*this);
    else
        for (const std::string& id : kHealthVerdictElements) SetHtmlLocked(id, kNotCheckedYet);

    SetHtmlLocked("IDH_PCNAME", UTL_str_html_escape(s_default_domain.get()));
    struct utsname u {};
    // If uname fails, the empty name makes the system text omit the architecture.
    const std::string machine = ::uname(&u) == 0 ? u.machine : "";
    SetHtmlLocked("IDH_OSNAME", APP_summary_os_text(s_os_name.get(), machine, std::thread::hardware_concurrency()));

    if (c.check_windows_firewall)
        c.check_windows_firewall(*this);
    else
        SetHtmlLocked("IDH_FWSTATUS", kNotCheckedYet);

    SetHtmlLocked("IDH_NATSTATUS", "not verified yet");
    const std::string root = APP_folder("ROOT");
    SetHtmlLocked("IDH_DATAPATH", "<span id=IDH_DATA_FOLDER class=lfolder title='left-click to open and browse this "
                                  "folder'>" + UTL_str_html_escape(root) + "</span>");
    SetHtmlLocked("IDH_AV_INFO", APP_summary_antivirus_text(i_antivirus_active.load() != 0, i_antivirus_nod32.load() == 1,
                                                            i_av_scanned.load(), i_av_infected.load(),
                                                            i_av_skipped.load()));
}

void APP_register_summary_tab()
{
    APP_console_register_services([](ConsoleServices& s) {
        s.first_fill.push_back([](CQorMsrvDlgb& dlg) { dlg.UpdateSummaryPage(); });
        s.config_changed.push_back([](CQorMsrvDlgb& dlg) {
            // Reads and clears the request in one step, before the refill. A request raised while
            // the page is being filled therefore survives for the next message, and messages
            // without a request cost nothing.
            if (i_gui_refresh_summary.exchange(0)) dlg.UpdateSummaryPage();
        });
    });
}

}  // namespace qor::console
