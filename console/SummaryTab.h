#pragma once
// The summary tab ("page_id_01"): CQorMsrvDlgb::UpdateSummaryPage fills its
// static parts on the console loop: the stopped texts and the start hint
// (once), this machine's addresses, the served domains (and the console's
// domain list s_gui_domain_list that the other tabs' domain selects read),
// the computer and system name, the NAT line's first text, the data folder
// and the antivirus line. The running states stay current afterwards by the
// service's status records.
//
// The mail-domain health checks and the firewall check belong to the
// network diagnostics; they are called through SummaryChecks. Until they are
// registered their elements read "not checked yet".
#include <functional>
#include <string>
#include <vector>

namespace qor::console {

class CQorMsrvDlgb;

struct SummaryChecks {
    // CQorMsrvDlgb::UpdateSummaryPagePartial: the health checks of the
    // network block (MX, SPF, SRV, PTR, blocklist, DKIM, reputation,
    // certificate, free space).
    std::function<void(CQorMsrvDlgb&)> update_summary_page_partial;
    // CQorMsrvDlgb::CheckWindowsFirewall: writes IDH_FWSTATUS.
    std::function<void(CQorMsrvDlgb&)> check_windows_firewall;
};
void APP_summary_register_checks(const std::function<void(SummaryChecks&)>& edit);

// The verdict elements the health checks own, and the text they show while
// no check is registered.
inline constexpr const char* kNotCheckedYet = "not checked yet";
extern const std::vector<std::string> kHealthVerdictElements;

// The summary's first fill (before every other tab's, so their domain
// selects see the list) and its refill on a configuration change with
// i_gui_refresh_summary set. Called once from APP_register_console_parts.
void APP_register_summary_tab();

// ---- the texts, from their inputs (no page needed) ---------------------------

// IDH_IP_LIST: the public address (when known) first, then each local
// address other than it; `is_private` marks LAN addresses, and `has_lan` is
// set when one was listed.
std::string APP_summary_address_list(const std::string& public_address, const std::vector<std::string>& local_hosts,
                                     const std::function<bool(const std::string&)>& is_private, bool& has_lan);

// IDH_DOMAIN_LIST from the primary domain and the domain table's keys in
// its order; `gui_list` becomes the served names separated by "," (UTF-8;
// without the computer name).
std::string APP_summary_domain_list(const std::string& primary, const std::vector<std::string>& domains,
                                    const std::string& computer_name, std::string& gui_list);

// IDH_OSNAME: the system name, the architecture of `machine` (uname) and
// the processor count.
std::string APP_summary_os_text(const std::string& os_name, const std::string& machine, unsigned cpus);

// IDH_AV_INFO.
std::string APP_summary_antivirus_text(bool active, bool nod32, unsigned scanned, unsigned infected, unsigned skipped);

}  // namespace qor::console
