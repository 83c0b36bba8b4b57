#pragma once
// CLDAPclient: the one class that talks to the LDAP directory (OpenLDAP's
// libldap). It checks a directory account's password by a bind, and reads
// the whole directory to create, update, disable or delete the local
// accounts made from it.
//
// Directory kinds (LDAP_INTEGRATION_TYPE, compared exactly):
//   "LINUX"  an LDAP server; accounts are entries with "uid", the login binds
//            with the account's LDAP_DN and the password given.
//   other    an Active-Directory-style server ("WINDOWS"); accounts are
//            entries with "sAMAccountName". The login searches the user's
//            entry by that name, bound as the service account
//            (LDAP_INTEGRATION_USER / LDAP_INTEGRATION_PASS, a simple bind),
//            and binds with the DN it found and the password given.
// s_ldap_login_attr names the account-name attribute ("uid" / "sAMAccountName").
//
// Every call has a network time-out and an operation time-out of 10 s. A
// directory read goes in pages (the paged-results control), so a server
// limit on one search's size never cuts it short; a read that stops early
// for any reason is a failure and disables or deletes nothing.
//
// No password is kept: a login always asks the directory, and the password
// given never reaches the account's stored record.
//
// One object serves one login check or one synchronisation run; objects are
// independent, so session threads and the synchronisation thread each use
// their own.

#include "core/AppState.h"

#include <chrono>
#include <map>
#include <string>

// The directory's account map of one entry, built by ReadDirectory and
// consumed by UpdateAccount: attribute name (as the server sends it) -> its
// first value, plus "node_dn" (the entry's DN) and "memberOfGroups" (the
// entry's group names joined by ","). For a group: the login attribute (the
// group account's name) and "members" (member names joined by ",").
using LdapEntryMap = qor::ConfigMap;  // attribute names compare without regard to case

// Time-out of one directory call (connect, bind, one search page).
inline constexpr std::chrono::seconds kLdapCallTimeout{10};
// Entries asked for per page of a directory read.
inline constexpr int kLdapPageSize = 200;

class CLDAPclient {
public:
    CLDAPclient();
    ~CLDAPclient();
    CLDAPclient(const CLDAPclient&) = delete;
    CLDAPclient& operator=(const CLDAPclient&) = delete;

    // Stores the parameters; 1 when host and base DN are both non-empty, else
    // 0 (stored either way). The base DN comes from a settings file and is
    // unescaped ("\r", "\n", "%3D").
    int SetParameters(const std::string& host, int port, const std::string& base_dn, const std::string& user,
                      const std::string& password, const std::string& group_mask);

    // The login bind with the stored user and password. 1 the directory
    // accepted the password, 0 it refused it (also: an empty password, an
    // empty bind name, no such user), -1 the directory could not be reached
    // or the client could not be set up (LastError() tells why).
    int Authenticate();

    // Reads the whole directory under the base DN with `filter` and applies
    // it: UpdateAccount for every entry and (with `groups`) every group,
    // then RemoveAccount for every enabled directory-made account the read
    // did not meet. 1 done, -1 failed (LastError()); a failed read removes
    // nothing. `groups` receives group name -> members joined by ",".
    int ReadDirectory(const std::string& filter, std::map<std::string, std::string>* groups);

    // Creates or updates the local account of one directory entry.
    void UpdateAccount(const LdapEntryMap& entry);
    // Disables or deletes one directory-made account ("user" or
    // "user@domain") as LDAP_INTEGRATION_ACCT_REMOVAL_OPTION says.
    void RemoveAccount(const std::string& name);

    const std::string& LastError() const { return s_last_error; }
    // 1 once this object changed or disabled an existing account.
    int Changed() const { return i_changed; }
    // Local accounts this object created or deleted.
    int Created() const { return i_created; }
    int Removed() const { return i_removed; }

    // The built-in names never made into accounts or groups (case-sensitive).
    static bool IsSkipped(const std::string& name);

private:
    struct Connection;

    // Opens a connection with the protocol version and time-outs set; null
    // with the last error set when that fails.
    Connection* Open();
    // A simple bind; 1 accepted, 0 refused, -1 the directory was not reached.
    int Bind(Connection& c, const std::string& dn, const std::string& password);
    // "WINDOWS" login: the DN of the entry whose login attribute is `name`,
    // found with the service account. 1 found, 0 no (single) such entry,
    // -1 the directory could not be asked.
    int FindUserDn(Connection& c, const std::string& name, std::string* dn);

    std::map<std::string, std::string> cmap_seen;  // lower-cased names met by the read
    std::string s_base_dn;
    std::string s_host;
    std::string s_user;
    std::string s_password;
    std::string s_group_mask;
    std::string s_last_error;
    int i_port = 0;
    int i_changed = 0;
    int i_created = 0;
    int i_removed = 0;
    int i_size_limit = 1000000;
};

// The text of an LDAP result code as the console shows it: "0x%lx" of the
// classic code (libldap's negative client-side codes -1 .. -17 become the
// classic 0x51 .. 0x61).
unsigned long UTL_ldap_error_code(int rc);

// `value` escaped for use inside an LDAP search filter (RFC 4515): "*", "(",
// ")", "\" and NUL as "\2a", "\28", "\29", "\5c", "\00".
std::string UTL_ldap_escape_filter_value(const std::string& value);
