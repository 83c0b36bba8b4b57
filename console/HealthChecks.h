#pragma once
// The mail-domain health checks of the summary's network block:
// CQorMsrvDlgb::UpdateSummaryPagePartial judges, in one pass on the console
// loop, the primary domain's MX, SPF and RFC 6186 SRV records, the reverse
// name of the public address, the blocklist verdict found at start-up, the
// published DKIM record, the server certificate (built when it is missing)
// and the free space of the data volume. Every look-up goes through the DNS
// layer. The pass runs after each summary fill, every 30 minutes (timer 1)
// and after a certificate import for the primary domain.
#include <string>

namespace qor::console {

class CQorMsrvDlgb;

// The pass itself (does nothing without a main window).
void APP_update_summary_page_partial(CQorMsrvDlgb& dlg);

// Registers the pass with the summary and timer 1. Called once from
// APP_register_console_parts.
void APP_register_health_checks();

// ---- texts from their inputs -------------------------------------------------

// IDH_DATAPATH_FREESPACE for `gib` GiB available: " (%.1f GB free)", in the
// page's red style below 4.0.
std::string APP_health_free_space_text(float gib);

// The verdict of the PTR check for a reverse name (empty when none),
// `domain` and the MX list; `passed` tells which form it is.
std::string APP_health_ptr_verdict(const std::string& host_name, const std::string& domain, const std::string& mx,
                                   bool& passed);

// The reputation line after each pass, until the probe writes its result.
inline constexpr const char* kReputationStandby = "standby, test not started yet";
// The verdict of a check that needs the public address while it is unknown.
inline constexpr const char* kPublicAddressUnknown =
    "failed, the public IP address of this server is unknown, it cannot be checked";

}  // namespace qor::console
