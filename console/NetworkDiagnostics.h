#pragma once
// The network diagnostics of the summary: the host firewall line
// (CheckWindowsFirewall, read only), the NAT check and the third-party
// firewall check (the service ports probed in one fixed order through the
// public address and through 127.0.0.1), and the sending-reputation probe of
// large mail providers. Every outside target is a setting:
//   QOR_PUBLIC_ADDRESS         the public address (none: the NAT and
//                              reputation checks say they cannot verify)
//   QOR_REPUTATION_PROVIDERS   provider mail domains, "," separated; a
//                              domain followed by ":4" also accepts a 4xx
//                              greeting; empty: no provider is contacted
//   QOR_SMTP_PROBE_PORT        the port the reputation probe greets (25)
//   QOR_NAT_LAN_ADDRESS        "1"/"0": whether the host sits behind NAT
//                              (else: a private address was listed)
#include <atomic>
#include <string>
#include <vector>

namespace qor::console {

class CQorMsrvDlgb;
struct PageClick;

extern std::atomic<int> i_reputation_check_busy;

// The texts of the checks.
inline constexpr const char* kChecksFailedText = "connection error, please retry later";
inline constexpr const char* kVerifyingText = "verifying, please wait for 1-30 seconds...";

// One provider of the reputation probe.
struct ReputationProvider {
    std::string domain;
    bool accepts_4xx = false;
};
// QOR_REPUTATION_PROVIDERS parsed (entries that are no host names dropped).
std::vector<ReputationProvider> APP_reputation_providers(const std::string& setting);

// The failure list ",25,587" shown without its first comma, in the NAT and
// third-party firewall results.
std::string APP_nat_result_text(bool has_lan, bool public_known, const std::string& failures);
std::string APP_fw3_result_text(const std::string& failures);

// The thread bodies (run them with APP_begin_thread).
void TH_CHECK_NAT(CQorMsrvDlgb* dlg);
void TH_CHECK_3RDFIREWALL(CQorMsrvDlgb* dlg);
void TH_CHECK_IP_REPUTATION(CQorMsrvDlgb* dlg);

// Writes IDH_FWSTATUS (console loop).
void CheckWindowsFirewall(CQorMsrvDlgb& dlg);
// The ports the firewall check looks for, in its order: each enabled
// listener's, 80 when the add-on's folder exists, the add-on's set ports.
std::vector<int> APP_fw_ports_to_check();
void OnCheckNatPorts(CQorMsrvDlgb& dlg, const PageClick& click);
void OnCheckFirewallPorts(CQorMsrvDlgb& dlg, const PageClick& click);
void OnAddFirewallException(CQorMsrvDlgb& dlg, const PageClick& click);

// Registers the checks with the summary and the service links, the click
// handlers, and the threads started with the first page. Called once from
// APP_register_console_parts.
void APP_register_network_diagnostics();

}  // namespace qor::console
