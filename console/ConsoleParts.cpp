#include "console/ConsoleParts.h"

#include "console/ServiceThreads.h"
#include "console/SummaryTab.h"
#include "console/HealthChecks.h"
#include "console/NetworkDiagnostics.h"
#include "console/AccountsTab.h"
#include "console/AccountTools.h"
#include "console/ConfigTab.h"
#include "console/CertificatePage.h"
#include "console/ListsTab.h"
#include "console/RulesTab.h"
#include "console/LiveMonitors.h"
#include "console/AddonSetup.h"
#include "console/DataRootMove.h"

#include <mutex>

// One line per part of the console, in the order their first fills run
// (the summary fills the domain list the other tabs' selects read).
void APP_register_console_parts()
{
    static std::once_flag once;
    std::call_once(once, [] {
        qor::console::APP_register_summary_tab();
        qor::console::APP_register_health_checks();
        qor::console::APP_register_network_diagnostics();
        qor::console::APP_register_service_control();
        qor::console::APP_register_accounts_tab();
        qor::console::APP_register_account_tools();
        qor::console::APP_register_config_tab();
        qor::console::APP_register_certificate_page();
        qor::console::APP_register_lists_tab();
        qor::console::APP_register_rules_tab();
        qor::console::APP_register_monitor_tab();
        qor::console::APP_register_addon_setup();
        qor::console::APP_register_data_root_move();
    });
}
