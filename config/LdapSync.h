#pragma once
// LDAP account synchronisation: one run reads the directory named by the
// LDAP_INTEGRATION_* keys and brings the local accounts made from it in step
// (CLDAPclient, config/LdapClient.h).
//
// Runs are admitted one at a time: a run asked for while another is going
// on returns at once (timer ticks and reloads collapse into the run under
// way), and the run under way then reads the directory once more, so a
// settings change made during a run takes effect at once. Every run reports to the console: the error text of a failed read,
// or "LDAP sync completed successfully".
//
// The service starts APP_LDAPRESCAN_THREAD on its own counted thread
// (server/Watchers.h, APP_start_ldaprescan_thread): once at start, on every
// tick of the polling timer and after a change of an LDAP_INTEGRATION_* key.

#include <string>

// Results of APP_sync_ldap_accounts.
inline constexpr int kLdapSyncNothing = 0;   // switched off, busy, shutting down
inline constexpr int kLdapSyncRead = 1;      // no existing account changed
inline constexpr int kLdapSyncChanged = 2;   // an existing account was changed or disabled

// The search filter of a directory read for LDAP_INTEGRATION_TYPE: every
// entry for "LINUX", person entries of class user otherwise.
std::string APP_ldap_search_filter(const std::string& type);

// One synchronisation on the calling thread (blocks for the whole read).
int APP_sync_ldap_accounts();

// The thread body: one synchronisation, then the console's account-list
// refresh (record 3.1.9 "REFRESH_USER") when an existing account changed.
// The caller counts the thread (i_threads_watchers).
int APP_LDAPRESCAN_THREAD();
