/*
 * Runs the summary's network checks and writes each outcome into a page element. The NAT and
 * third-party firewall checks share one port sequence and differ in the host they probe, while the
 * reputation check reads the SMTP greetings of configured mail domains. CheckWindowsFirewall reads
 * the host firewall's rules, and falls back to the third-party check when those rules are
 * unreadable or not in force. The slow checks run on their own threads: a busy flag keeps two runs
 * of one check from overlapping, and a thrown Quit takes a stopped run to its failure text. The
 * registration at the end ties these checks to clicks, service hooks and page loads.
 */
#include "console/NetworkDiagnostics.h"

#include "console/AddonSetup.h"
#include "console/Dialogs.h"
#include "console/ElementStore.h"
#include "console/QorMsrvDlgb.h"
#include "console/ServiceThreads.h"
#include "console/SummaryTab.h"
#include "core/AppState.h"
#include "core/FileSystem.h"
#include "core/NetProbe.h"
#include "core/Sanitize.h"
#include "core/Text.h"
#include "core/Trace.h"
#include "core/Validators.h"
#include "delivery/Dns.h"
#include "platform/CaseFold.h"
#include "platform/Firewall.h"
#include "server/ServiceControl.h"

#include <chrono>
#include <cstdlib>
#include <thread>

namespace qor::console {

// Held at 1 while TH_CHECK_IP_REPUTATION runs. The exchange at its start both tests and takes the
// flag, so of two threads starting together one goes on and the other returns.
std::atomic<int> i_reputation_check_busy{0};

namespace {

// A third-party firewall check was asked for while one ran.
std::atomic<int> i_fw3_check_again{0};

// Raised by the stop tests; ends a check through its failure text.
struct Quit {};

// Sleeps `ms`, ending early (with Quit) when the process shuts down.
void pause(int ms)
{
    // The wait is cut into 50 ms sleeps so that shutdown is noticed within about one slice, even
    // in the 2000 ms pause. Only i_quit is looked at here; a stopped service or an abort request
    // is noticed by stop_test.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        if (i_quit.load()) throw Quit{};
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Stricter than the test in pause: the port checks also end when the service is no longer running
// or an abort was asked for, since ports that stopped listening would otherwise be reported as
// blocked.
void stop_test()
{
    if (i_quit.load() || i_service_running.load() != 1 || i_port_checks_abort.load()) throw Quit{};
}

// A missing or non-numeric setting comes out as 0, because atoi has no error result.
// APP_fw_ports_to_check relies on this to leave out add-on ports that are not set.
int config_port(const char* key) { return std::atoi(APP_config_value(key).c_str()); }

// getenv returns null for an unset variable, and a std::string must not be built from null. Unset
// and empty therefore look the same to the callers, which treat both as no setting.
std::string env(const char* name)
{
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// The service ports in the order both port checks probe them, with the
// progress shown after each.
// The switch is the listener's enable key, or none for the add-on's ports
// (in use when the add-on is). A port whose service is off is not probed:
// nothing answers there, which says nothing about a firewall.
struct Step {
    const char* key;
    const char* enabled;
    int connect_only;
    int progress;
};
// The order matters beyond the probing itself: run_port_sequence picks the progress wording by
// index, and entries 5 to 7 are the add-on's ports. Inserting or moving a row means adjusting that
// range, and the percentages should keep rising to 100.
constexpr Step kSteps[] = {
    {"SMTP_PORT", "SMTP_ENABLED", 0, 20},         {"SMTP_SSLPORT", "SMTP_SSL_ENABLED", 1, 30},
    {"POP3_PORT", "POP3_ENABLED", 0, 40},         {"POP3_SSLPORT", "POP3_SSL_ENABLED", 1, 60},
    {"IMAP_PORT", "IMAP_ENABLED", 0, 80},         {"RIZEZUV_DAV_PORT", nullptr, 1, 85},
    {"RIZEZUV_CALDAVS_PORT", nullptr, 1, 90},     {"RIZEZUV_CARDDAVS_PORT", nullptr, 1, 95},
    {"IMAP_SSLPORT", "IMAP_SSL_ENABLED", 1, 100},
};

// Only the exact text YES switches a listener on, so a missing key or another spelling means its
// port is skipped.
bool step_in_use(const Step& step)
{
    return step.enabled ? APP_config_value(step.enabled) == "YES" : APP_lumo_addon_in_use();
}

std::string progress_text(const std::string& running, int percent)
{
    return running + "(" + std::to_string(percent) + "%)";
}

// Probes every step against `host`; the failure list ",p1,p2".
std::string run_port_sequence(const std::string& host, const char* element, const std::string& running,
                              const std::string& addon_running)
{
    std::string failures;
    for (std::size_t i = 0; i < std::size(kSteps); ++i) {
        // The first port is probed at once; before each later one the run may be stopped and then
        // rests 400 ms. With nine steps and the closing pause that is 9 x 400 = 3600 ms of waiting
        // on top of the probes.
        if (i > 0) {
            stop_test();
            pause(400);
        }
        const int port = config_port(kSteps[i].key);
        // A step not in use is neither probed nor counted as a failure, but its progress is still
        // shown. With ports 25 and 587 failing, the list becomes ",25,587"; the leading comma
        // stays until the result text is made.
        if (step_in_use(kSteps[i]) && UTL_net_probe_port(host, port, kSteps[i].connect_only) != 1)
            failures += "," + std::to_string(port);
        UTL_gui_set_element(element, progress_text(i >= 5 && i <= 7 ? addon_running : running, kSteps[i].progress));
    }
    // A last test before the list is handed back: if the service stopped during the final probe,
    // the run ends in the failure text instead of blaming a firewall.
    stop_test();
    pause(400);
    return failures;
}

std::string without_first_comma(const std::string& list) { return list.empty() ? list : list.substr(1); }

// The thread keeps the bare dialog pointer, so the dialog has to outlive it. TH_CHECK_NAT reads a
// member through that pointer; the other two bodies ignore it.
void start_thread(const char* name, void (*entry)(CQorMsrvDlgb*), CQorMsrvDlgb* dlg)
{
    APP_begin_thread(name, [entry, dlg] { entry(dlg); });
}

}  // namespace

std::vector<ReputationProvider> APP_reputation_providers(const std::string& setting)
{
    std::vector<ReputationProvider> out;
    StringArray items;
    UTL_str_tokenize_w(",", setting, items);
    for (std::string item : items) {
        item = UTL_str_trim_w(item);
        ReputationProvider p;
        // The suffix is cut off before the name is checked, since a colon is not an accepted
        // character: "mail.example:4" gives mail.example with accepts_4xx set, while
        // "mail.example:5" keeps its colon and is dropped. A bare ":4" is too short for the cut
        // and is dropped the same way.
        if (item.size() > 2 && item.compare(item.size() - 2, 2, ":4") == 0) {
            p.accepts_4xx = true;
            item.resize(item.size() - 2);
        }
        if (item.empty() || item.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") !=
                                std::string::npos ||
            !UTL_str_is_domain_name(item))
            continue;
        p.domain = ascii_lower(item);
        out.push_back(p);
    }
    return out;
}

// The order of the tests carries the meaning. Without a LAN address or a known public address
// nothing was probed and the failure list is empty, so both cases must be answered before an empty
// list may count as success.
std::string APP_nat_result_text(bool has_lan, bool public_known, const std::string& failures)
{
    if (!has_lan) return "no NAT, ";
    if (!public_known) return "NAT in presence but cannot yet be verified, ";
    if (failures.empty()) return "NAT in presence,loop back check successful, ports properly opened";
    return "NAT in presence,but the corresponding port " + without_first_comma(failures) +
           " cannot be mapped to the mail server, ";
}

std::string APP_fw3_result_text(const std::string& failures)
{
    if (failures.empty()) return "no firewall or ports all properly opened";
    return "third-party firewall in presence,but the corresponding port " + without_first_comma(failures) +
           " cannot be mapped to the mail server, ";
}

void TH_CHECK_NAT(CQorMsrvDlgb* dlg)
{
    UTL_log_tracef("<TRACE> %s()", "TH_CHECK_NAT");
    // A request made while a check runs is dropped, unlike in TH_CHECK_3RDFIREWALL, which
    // remembers it and runs again.
    if (i_nat_check_busy.exchange(1)) return;
    try {
        if (i_quit.load() || i_port_checks_abort.load()) throw Quit{};
        pause(1000);
        const std::string lan_setting = env("QOR_NAT_LAN_ADDRESS");
        // The setting wins over what the dialog found: "1" means behind NAT, and any other
        // non-empty value means not. Without a setting, a null dialog counts as having no LAN
        // address.
        const bool has_lan = lan_setting.empty() ? (dlg && dlg->m_bHasLanAddress) : lan_setting == "1";
        const std::string address = s_server_name.get();
        std::string failures;
        if (has_lan && !address.empty()) {
            UTL_gui_set_element("IDH_NATSTATUS", kVerifyingText);
            UTL_gui_set_element("IDH_NATSTATUS", progress_text(kVerifyingText, 0));
            failures = run_port_sequence(address, "IDH_NATSTATUS", kVerifyingText, kVerifyingText);
            if (failures.empty()) pause(200);
        }
        const std::string result = APP_nat_result_text(has_lan, !address.empty(), failures);
        pause(400);
        UTL_gui_set_element("IDH_NATSTATUS", result);
    } catch (...) {
        // Quit and every other exception end here, so control still reaches the line that clears
        // the busy flag. If one escaped, the flag would stay at 1 and each later request would
        // return at once.
        UTL_gui_set_element("IDH_NATSTATUS", kChecksFailedText);
    }
    i_nat_check_busy = 0;
}

void TH_CHECK_3RDFIREWALL(CQorMsrvDlgb*)
{
    UTL_log_tracef("<TRACE> %s()", "TH_CHECK_3RDFIREWALL");
    // A check asked for while one runs is run again once that one ends: the
    // service may have restarted meanwhile, and what the page shows must be
    // what the ports said after the last request, not before it.
    if (i_fw3_check_busy.exchange(1)) {
        i_fw3_check_again = 1;
        return;
    }
    for (;;) {
        // Cleared before the probing starts: a request that arrived up to this point is answered
        // by the run about to begin, and only a later one asks for another round.
        i_fw3_check_again = 0;
        try {
            if (i_quit.load()) throw Quit{};
            pause(2000);
            const std::string running = "checking for third-party firewall, please wait for 1-30 seconds...";
            UTL_gui_set_element("IDH_FWSTATUS", running);
            UTL_gui_set_element("IDH_FWSTATUS", progress_text(running, 0));
            // run_port_sequence tests for a stop only from its second port on, so the first probe
            // needs this test of its own.
            stop_test();
            pause(400);
            const std::string failures = run_port_sequence("127.0.0.1", "IDH_FWSTATUS", running, kVerifyingText);
            if (failures.empty()) pause(200);
            UTL_gui_set_element("IDH_FWSTATUS", APP_fw3_result_text(failures));
        } catch (...) {
            UTL_gui_set_element("IDH_FWSTATUS", kChecksFailedText);
        }
        // The busy flag is released before the repeat flag is read. If another thread takes the
        // busy flag in between, the last exchange below yields 1 and this thread leaves the new
        // run to it; otherwise it takes the flag back and loops.
        i_fw3_check_busy = 0;
        // A request that came after the flag was cleared runs on its own.
        if (i_quit.load() || !i_fw3_check_again.exchange(0) || i_fw3_check_busy.exchange(1)) return;
    }
}

void TH_CHECK_IP_REPUTATION(CQorMsrvDlgb*)
{
    UTL_log_tracef("<TRACE> %s()", "TH_CHECK_IP_REPUTATION");
    if (i_reputation_check_busy.exchange(1)) return;
    try {
        if (i_quit.load() || i_port_checks_abort.load()) throw Quit{};
        pause(1000);
        const std::string address = s_server_name.get();
        const std::vector<ReputationProvider> providers = APP_reputation_providers(env("QOR_REPUTATION_PROVIDERS"));
        std::string result;
        if (address.empty() || providers.empty()) {
            // No provider set: nothing is contacted, and a share of none is no verdict.
            result = "test is currently unavailable";
        } else {
            UTL_gui_set_element("IDH_IP_REPU", kVerifyingText);
            // Integer division, so the last figure may fall short of 100: three providers show 33,
            // 66 and 99. The step is added before a provider's hosts are tried, so the first one
            // already shows 33. The branch above keeps the divisor from being zero.
            const int step = 100 / static_cast<int>(providers.size());
            int progress = 0;
            std::string tested, blocked;
            for (const ReputationProvider& p : providers) {
                if (i_quit.load() || i_port_checks_abort.load()) throw Quit{};
                pause(400);
                tested += " " + p.domain;
                progress += step;
                std::string host_text;
                StringArray hosts;
                if (UTL_dns_get_mx_records(p.domain, host_text, &hosts) < 1 || hosts.empty()) continue;
                bool accepted = false;
                std::string last;
                // At most three mail hosts are tried, and the first accepted one ends the search.
                // For a provider marked ":4", a greeting such as "421 busy" counts as accepted
                // too.
                for (std::size_t i = 0; i < hosts.size() && i < 3 && !accepted; ++i) {
                    UTL_gui_set_element("IDH_IP_REPU", "Testing: " + UTL_str_html_escape(hosts[i]) + " Port 25, Progress " +
                                                           std::to_string(progress) + "%");
                    std::string banner;
                    const int r = UTL_net_probe_smtp_banner(hosts[i], &banner);
                    last = banner;
                    accepted = r == 1 || (p.accepts_4xx && !banner.empty() && banner[0] == '4');
                }
                // The banner is text sent by a remote host and ends up inside a title attribute,
                // so it is converted before it joins the markup. It is the banner of the last host
                // tried, and may be empty.
                if (!accepted) {
                    if (!blocked.empty()) blocked += ", ";
                    blocked += "<span class=aface title='" + UTL_str_make_gui_safe_w(last) +
                               "' onClick='javascript:atlt(this);'>" + UTL_str_html_escape(p.domain) + "</span>";
                }
            }
            if (blocked.empty())
                result = "passed, your IP is clean";
            else
                result = "<span class=yface>your IP is blocked by some of the <span title='" +
                         UTL_str_make_gui_safe_w(UTL_str_trim_w(tested)) + " are the major service providers'>" +
                         std::to_string(providers.size()) + " top MSP</span> like " + blocked + "</span>";
        }
        pause(400);
        UTL_gui_set_element("IDH_IP_REPU", result);
    } catch (...) {
        UTL_gui_set_element("IDH_IP_REPU", kChecksFailedText);
    }
    i_reputation_check_busy = 0;
}

std::vector<int> APP_fw_ports_to_check()
{
    std::vector<int> ports;
    const struct {
        const char* sw;
        const char* port;
    } listeners[] = {{"SMTP_ENABLED", "SMTP_PORT"}, {"SMTP_SSL_ENABLED", "SMTP_SSLPORT"},
                     {"POP3_ENABLED", "POP3_PORT"}, {"POP3_SSL_ENABLED", "POP3_SSLPORT"},
                     {"IMAP_ENABLED", "IMAP_PORT"}, {"IMAP_SSL_ENABLED", "IMAP_SSLPORT"}};
    // Nothing removes duplicates: a port configured for two listeners is listed twice, and would
    // then also show twice among the ports not opened.
    for (const auto& l : listeners)
        if (APP_config_value(l.sw) == "YES") ports.push_back(config_port(l.port));
    // The add-on's web mail answers on port 80 once the add-on is installed.
    const std::string addon = APP_config_value("RIZEZUV_BASE_PATH");
    if (!addon.empty() && UTL_fs_folder_exists(addon) == 1) ports.push_back(80);
    if (APP_lumo_addon_in_use())
        for (const char* key : {"RIZEZUV_DAV_PORT", "RIZEZUV_CALDAVS_PORT", "RIZEZUV_CARDDAVS_PORT"})
            if (config_port(key) > 0) ports.push_back(config_port(key));
    return ports;
}

void CheckWindowsFirewall(CQorMsrvDlgb& dlg)
{
    FwProfile profile;
    std::string why;
    if (!UTL_fw_get_current_profile(profile, &why) || !profile.enabled) {
        // Unreadable (no permission to read the rules) or not filtering: the
        // port probes tell what blocks.
        if (!why.empty()) UTL_log_tracef("<TRACE> %s(%s)", "CheckWindowsFirewall", why.c_str());
        i_windows_firewall_off = 1;
        dlg.SetHtmlLocked("IDH_FWSTATUS", "stopped");
        if (i_service_running.load() == 1) start_thread("TH_CHECK_3RDFIREWALL", TH_CHECK_3RDFIREWALL, &dlg);
        return;
    }
    std::string missing;
    for (int port : APP_fw_ports_to_check()) {
        // A port counts as not opened only when the query returns 0 and open is still 0. Any other
        // return value leaves the port out of the message.
        int open = 0;
        if (UTL_fw_is_port_enabled(&profile, port, 0, &open) == 0 && !open) missing += "," + std::to_string(port);
    }
    // The id IDH_FWADDEXP in the second text is what ties the link to OnAddFirewallException, so
    // it must match the name registered in APP_register_network_diagnostics.
    if (missing.empty())
        dlg.SetHtmlLocked("IDH_FWSTATUS", "started, ports all properly opened");
    else
        dlg.SetHtmlLocked("IDH_FWSTATUS", "started, but port " + without_first_comma(missing) +
                                              " is not opened yet\xE3\x80\x8C<span class=aface id=IDH_FWADDEXP>add to "
                                              "exception list</span>\xE3\x80\x8D");
}

void OnCheckNatPorts(CQorMsrvDlgb& dlg, const PageClick&) { start_thread("TH_CHECK_NAT", TH_CHECK_NAT, &dlg); }

void OnCheckFirewallPorts(CQorMsrvDlgb& dlg, const PageClick&) { CheckWindowsFirewall(dlg); }

void OnAddFirewallException(CQorMsrvDlgb& dlg, const PageClick&)
{
    // Nothing is added: say so plainly, then show the state as it is.
    std::string why;
    UTL_fw_add_app(nullptr, "", kServiceTextName, &why);
    AfxMessageBox(std::string("Unable to add ") + kServiceTextName + " to the firewall exception list: " + why, MB_OK);
    CheckWindowsFirewall(dlg);
}

void APP_register_network_diagnostics()
{
    APP_summary_register_checks([](SummaryChecks& c) { c.check_windows_firewall = CheckWindowsFirewall; });
    APP_service_links_register_hooks([](ServiceLinkHooks& h) {
        h.start_check_nat = [](CQorMsrvDlgb& d) { start_thread("TH_CHECK_NAT", TH_CHECK_NAT, &d); };
        h.start_check_3rdfirewall = [](CQorMsrvDlgb& d) {
            start_thread("TH_CHECK_3RDFIREWALL", TH_CHECK_3RDFIREWALL, &d);
        };
    });
    // The handlers are appended to lists, so registering a second time would enter each of them
    // twice.
    APP_console_register_services([](ConsoleServices& s) {
        s.events.push_back({"IDH_NATPORTS", OnCheckNatPorts});
        s.events.push_back({"IDH_FWPORTS", OnCheckFirewallPorts});
        s.events.push_back({"IDH_FWADDEXP", OnAddFirewallException});
        s.document_threads.push_back([](CQorMsrvDlgb& d) {
            start_thread("TH_CHECK_IP_REPUTATION", TH_CHECK_IP_REPUTATION, &d);
            // The mark is set only when the NAT check is really started. If the service is not
            // running yet, a later run of this callback can still start it; once set, the callback
            // leaves the check to clicks and service hooks.
            if (i_service_running.load() == 1 && !d.m_bNatCheckStarted) {
                d.m_bNatCheckStarted = 1;
                start_thread("TH_CHECK_NAT", TH_CHECK_NAT, &d);
            }
        });
    });
}

}  // namespace qor::console
