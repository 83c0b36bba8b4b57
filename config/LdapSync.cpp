// The LDAP account synchronisation run and its thread body. The contract is
// in config/LdapSync.h.
#include "config/LdapSync.h"

#include "config/AccountIndex.h"
#include "core/AppState.h"
#include "config/LdapClient.h"
#include "core/Status.h"
#include "core/Text.h"
#include "core/Trace.h"

#include <algorithm>
#include <atomic>
#include <map>

namespace {

std::atomic<int> i_ldap_sync_busy{0};
// Set by every request; the run under way reads the directory once more
// when a request came while it was running, so a settings change made
// during a run is not lost until the next poll.
std::atomic<int> i_ldap_sync_again{0};

int sync_once()
{
    if (APP_config_value("LDAP_INTEGRATION_ENABLED") != "YES" || i_quit.load() != 0) return kLdapSyncNothing;
    CLDAPclient client;
    std::map<std::string, std::string> groups;
    client.SetParameters(APP_config_value("LDAP_INTEGRATION_HOST"),
                         UTL_str_to_int_w(APP_config_value("LDAP_INTEGRATION_PORT")),
                         APP_config_value("LDAP_INTEGRATION_DC"), APP_config_value("LDAP_INTEGRATION_USER"),
                         APP_config_value("LDAP_INTEGRATION_PASS"), APP_config_value("LDAP_INTEGRATION_GROUPMASK"));
    const int read = client.ReadDirectory(APP_ldap_search_filter(APP_config_value("LDAP_INTEGRATION_TYPE")), &groups);
    if (read == -1)
        UTL_gui_send_server_activity(kNoticeError, client.LastError(), 0);
    else
        UTL_gui_send_server_activity(kNoticeInfo, "LDAP sync completed successfully", 0);
    // Logins of the accounts just made, changed or removed must not wait for
    // the account-folder watcher.
    if (client.Created() || client.Removed() || client.Changed()) APP_rebuild_account_index(0);
    UTL_log_tracef("<TRACE> APP_sync_ldap_accounts() read %d, created %d, removed %d, changed %d: %s", read,
                   client.Created(), client.Removed(), client.Changed(),
                   read == -1 ? client.LastError().c_str() : "complete");
    return client.Changed() ? kLdapSyncChanged : kLdapSyncRead;
}

}  // namespace

std::string APP_ldap_search_filter(const std::string& type)
{
    return type == "LINUX" ? "(objectClass=*)" : "(&(objectCategory=person)(objectClass=user))";
}

int APP_sync_ldap_accounts()
{
    i_ldap_sync_again.store(1);
    int expected = 0;
    if (!i_ldap_sync_busy.compare_exchange_strong(expected, 1)) return kLdapSyncNothing;
    int result = kLdapSyncNothing;
    try {
        while (i_ldap_sync_again.exchange(0) == 1 && i_quit.load() == 0) result = std::max(result, sync_once());
    } catch (...) {
    }
    i_ldap_sync_busy.store(0);
    // A request that came between the last look and the release.
    if (i_ldap_sync_again.load() == 1 && i_quit.load() == 0) result = std::max(result, APP_sync_ldap_accounts());
    return result;
}

int APP_LDAPRESCAN_THREAD()
{
    UTL_log_trace_enter("APP_LDAPRESCAN_THREAD");
    int result = kLdapSyncNothing;
    try {
        result = APP_sync_ldap_accounts();
    } catch (...) {
    }
    if (result == kLdapSyncChanged) UTL_gui_send_record(3, 1, 9, "REFRESH_USER", std::string());
    return 0;
}
