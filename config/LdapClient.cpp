// CLDAPclient on OpenLDAP's libldap: the login bind and the directory read
// with its account updates. The contract is in config/LdapClient.h.
#include "config/LdapClient.h"

#include "config/AccountFolders.h"
#include "config/AccountLookup.h"
#include "config/AccountRecord.h"
#include "config/KeyValueFile.h"
#include "core/Sanitize.h"
#include "core/Text.h"
#include "core/Trace.h"
#include "core/Validators.h"
#include "platform/CaseFold.h"

#include <ldap.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <vector>

namespace {

// The built-in names that never become accounts or groups.
const std::set<std::string>& skip_list()
{
    // The set is built on the first call and shared afterwards. Lookups are exact and
    // case-sensitive, which is why "Guest" and "guest" are two separate entries.
    static const std::set<std::string> names{
        "Account Operators", "Administrator", "Administrators", "Backup Operators", "Cert Publishers",
        "DHCP Administrators", "DHCP Users", "Denied RODC Password Replication Group", "Distributed COM Users",
        "DnsAdmins", "DnsUpdateProxy", "Domain Admins", "Domain Computers", "Domain Controllers", "Domain Guests",
        "Domain Users", "Enterprise Admins", "Group Policy Creator Owners", "Guest", "Guests", "guest",
        "HelpAssistant", "HelpServicesGroup", "Incoming Forest Trust Builders", "Network Configuration Operators",
        "Performance Log Users", "Performance Monitor Users", "Pre-Windows 2000 Compatible Access",
        "Print Operators", "RAS and IAS Servers", "Remote Desktop Users", "Replicator", "SUPPORT_388945a0",
        "Schema Admins", "Server Operators", "TelnetClients", "Terminal Server License Servers", "Users",
        "Windows Authorization Access Group", "krbtgt", "postmaster"};
    return names;
}

// The attributes a directory read asks for, the login attribute in its place.
std::vector<std::string> requested_attributes(const std::string& login_attr)
{
    // Attributes left out of this list are not asked for. The entry's own name is no attribute:
    // ReadDirectory takes it from ldap_get_dn and stores it as "node_dn".
    return {"cn",         "company", "department", "telephoneNumber", "mail",
            "name",       login_attr, "memberOf",  "sn",              "l",
            "givenName", "userAccountControl", "mobile", "objectSid", "title"};
}

// The setting is looked up again on each call and must match exactly. LINUX has two effects here:
// Authenticate binds directly with the given user text, and account records carry LDAP_DN.
bool is_linux_directory()
{
    return APP_config_value("LDAP_INTEGRATION_TYPE") == "LINUX";
}

// The format must consume exactly one unsigned long. Text beyond 127 characters is cut by
// snprintf.
std::string hex_text(const char* format, unsigned long code)
{
    char buf[128];
    std::snprintf(buf, sizeof(buf), format, code);
    return buf;
}

// Taken by value, so the in-place conversion works on a copy and the caller's text stays as it
// was.
std::string unescape_setting(std::string text)
{
    UTL_str_ini_unescape(&text);
    return text;
}

// Besides replacing characters this trims: " a=b " becomes "a%3Db".
std::string escaped(std::string text)
{
    UTL_str_ini_escape(text);
    return text;
}

// Looks up without inserting, so a missing key and an empty value look the same to the caller.
std::string value_of(const LdapEntryMap& m, const std::string& key)
{
    auto it = m.find(key);
    return it == m.end() ? std::string() : it->second;
}

// The same lookup for account records; an absent key again gives an empty text, so a check such as
// ACCOUNTFROMLDAP != "1" also holds for a record without that key.
std::string value_of(const AccountRecord& r, const char* key)
{
    auto it = r.find(key);
    return it == r.end() ? std::string() : it->second;
}

// Server-side result codes that mean "these credentials are not accepted";
// everything else (the client-side codes, busy, unavailable, ...) means the
// directory could not answer the question.
bool is_refusal(int rc)
{
    // Bind turns this answer into its result: true gives 0 (refused), false gives -1 (no answer).
    // Moving a code from one group to the other changes what a login reports to its caller.
    switch (rc) {
    case LDAP_INVALID_CREDENTIALS:
    case LDAP_INAPPROPRIATE_AUTH:
    case LDAP_INVALID_DN_SYNTAX:
    case LDAP_NO_SUCH_OBJECT:
    case LDAP_UNWILLING_TO_PERFORM:
    case LDAP_INSUFFICIENT_ACCESS:
    case LDAP_CONSTRAINT_VIOLATION:
    case LDAP_STRONG_AUTH_REQUIRED:
    case LDAP_CONFIDENTIALITY_REQUIRED:
        return true;
    default:
        return false;
    }
}

// The group name of a memberOf value: the value of the DN's first RDN
// (CN=Sales,OU=Groups,DC=example,DC=org gives Sales). A value that does not
// parse as a DN falls back to the text between the first "=" and the first
// ",".
std::string group_name_of(const std::string& dn_text)
{
    LDAPDN dn = nullptr;
    // The parsed DN is an array of RDNs, each an array of attribute/value pairs, hence the checks
    // on both levels before the first pair is read. The value points into the parsed DN, so it is
    // copied before ldap_dnfree.
    if (ldap_str2dn(dn_text.c_str(), &dn, LDAP_DN_FORMAT_LDAPV3) == LDAP_SUCCESS && dn && dn[0] && dn[0][0]) {
        const berval& v = dn[0][0]->la_value;
        std::string name(v.bv_val ? v.bv_val : "", v.bv_len);
        ldap_dnfree(dn);
        return name;
    }
    if (dn) ldap_dnfree(dn);
    // With no comma, find gives npos and substr keeps the whole text. With no "=" the result is
    // empty, which ReadDirectory treats as no group.
    const std::string first = dn_text.substr(0, dn_text.find(','));
    const auto eq = first.find('=');
    return eq == std::string::npos ? std::string() : UTL_str_trim_a(first.substr(eq + 1));
}

// Appends `item` to a ","-joined list unless the list holds it already.
void add_to_list(std::string& list, const std::string& item)
{
    // The comparison is per whole element and case-sensitive, not a substring search: adding "ann"
    // to "anna,joanna" compares it with "anna" and "joanna", finds neither equal and gives
    // "anna,joanna,ann".
    if (list.empty()) {
        list = item;
        return;
    }
    std::size_t start = 0;
    while (start <= list.size()) {
        const std::size_t end = list.find(',', start);
        if (list.compare(start, (end == std::string::npos ? list.size() : end) - start, item) == 0) return;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    list += "," + item;
}

// Sets `key` to `value` when it differs; true when it did.
bool set_if_different(AccountRecord& r, const char* key, const std::string& value)
{
    // A key that is absent counts as different even when the new value is empty, so the record
    // gains the key and the result is true.
    auto it = r.find(key);
    if (it != r.end() && it->second == value) return false;
    r[key] = value;
    return true;
}

// The account keys a directory entry sets. `is_new`: the record is a fresh
// one being created. Returns true when a key changed (a group account
// always counts as changed, its fixed keys being set every time).
bool apply_directory_keys(AccountRecord& r, const LdapEntryMap& e, bool is_new)
{
    bool changed = false;
    // A disabled directory user stays disabled here, also when it is new.
    if (APP_config_value("LDAP_INTEGRATION_TYPE") == "WINDOWS" && e.count("userAccountControl")) {
        // Bit value 2 marks a disabled user: 514 & 2 is 2 and gives "0", 512 & 2 is 0 and gives
        // "1".
        const long control = std::strtol(value_of(e, "userAccountControl").c_str(), nullptr, 10);
        changed |= set_if_different(r, "ACCOUNTENABLED", (control & 2) ? "0" : "1");
    }
    // An attribute the entry lacks comes back empty and so clears the key: the directory's state
    // replaces what the record held.
    changed |= set_if_different(r, "DEPARTMENT", escaped(value_of(e, "department")));
    changed |= set_if_different(r, "TELNO", escaped(value_of(e, "telephoneNumber")));
    changed |= set_if_different(r, "CELLPHONE", escaped(value_of(e, "mobile")));
    // The trimming in escaped() removes the joining blank when one part is missing: "Miller" with
    // no given name gives "Miller", not "Miller ".
    changed |= set_if_different(r, "FULLNAME", escaped(value_of(e, "sn") + " " + value_of(e, "givenName")));
    const std::string groups = value_of(e, "memberOfGroups");
    changed |= set_if_different(r, "MEMBEROFGROUPS", is_new ? escaped(groups) : groups);
    const std::string title = value_of(e, "title");
    changed |= set_if_different(r, "TITLE", is_new ? escaped(title) : title);
    // "members" is not among the requested attributes; ReadDirectory puts it into the entries it
    // builds for groups. A person's entry therefore gives an empty list here and passes by the
    // group block below.
    const std::string members = value_of(e, "members");
    changed |= set_if_different(r, "MEMBERS", members);
    if (is_linux_directory()) {
        // The record holds LDAP_DN unescaped (the reader unescapes it); the
        // file gets the escaped form.
        const std::string dn = UTL_str_trim_w(value_of(e, "node_dn"));
        if (is_new || value_of(r, "LDAP_DN") != dn) {
            r["LDAP_DN"] = escaped(dn);
            changed = true;
        }
    }
    // This must come after the FULLNAME line above, which for a group entry has just stored an
    // empty name. Here the group's name, carried under the login attribute, replaces it, and the
    // fixed keys switch off mail access and login.
    if (!members.empty()) {
        r["FULLNAME"] = value_of(e, s_ldap_login_attr.get());
        r["GROUP"] = "GROUP_ACCOUNT";
        r["IMAPENABLED"] = "0";
        r["POP3ENABLED"] = "0";
        r["SMTPENABLED"] = "0";
        r["AUTHENTICATEWITH"] = "NOLOGIN";
        changed = true;
    }
    return changed;
}

}  // namespace

// ---- connection ----------------------------------------------------------------

struct CLDAPclient::Connection {
    // Owns the session. ldap_unbind_ext_s also frees the handle, so nothing may use it once this
    // object is gone; ld stays null when no session was made.
    LDAP* ld = nullptr;
    ~Connection()
    {
        if (ld) ldap_unbind_ext_s(ld, nullptr, nullptr);
    }
};

unsigned long UTL_ldap_error_code(int rc)
{
    // Maps libldap's negative client codes to positive ones for the error texts: LDAP_TIMEOUT is
    // -5, and 0x50 + 5 gives 0x55. Anything below -17 becomes 0x52; zero and positive server codes
    // pass unchanged.
    if (rc < 0 && rc >= -17) return static_cast<unsigned long>(0x50 - rc);
    return static_cast<unsigned long>(rc < 0 ? 0x52 : rc);
}

std::string UTL_ldap_escape_filter_value(const std::string& value)
{
    // Works through the input once, so a backslash added by an escape is not escaped again. The
    // name "a*b" becomes "a\2ab" and is matched literally; left raw, the star would act as a
    // wildcard.
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        switch (c) {
        case '*': out += "\\2a"; break;
        case '(': out += "\\28"; break;
        case ')': out += "\\29"; break;
        case '\\': out += "\\5c"; break;
        // The finished filter is handed over with c_str(), where a raw NUL would end it early.
        case '\0': out += "\\00"; break;
        default: out.push_back(c);
        }
    }
    return out;
}

CLDAPclient::CLDAPclient() = default;
CLDAPclient::~CLDAPclient() = default;

bool CLDAPclient::IsSkipped(const std::string& name)
{
    return skip_list().count(name) != 0;
}

int CLDAPclient::SetParameters(const std::string& host, int port, const std::string& base_dn, const std::string& user,
                               const std::string& password, const std::string& group_mask)
{
    // All values are stored even when the result is 0, which reports a missing host or base DN.
    // The port is not checked here; Open replaces one that is out of range. User and password are
    // kept exactly as given, without trimming.
    s_host = UTL_str_trim_a(host);
    i_port = port;
    // The base DN arrives in its config.ini form: "dc%3Dexample" becomes "dc=example".
    s_base_dn = unescape_setting(base_dn);
    s_user = user;
    s_password = password;
    s_group_mask = group_mask;
    return !s_host.empty() && !s_base_dn.empty() ? 1 : 0;
}

CLDAPclient::Connection* CLDAPclient::Open()
{
    // Only a plain host name or address: the text goes into a URL.
    bool host_ok = !s_host.empty();
    // Characters such as "/" or "?" would change the meaning of the URL. The cast is needed
    // because isalnum is undefined for negative char values.
    for (char c : s_host)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' || c == ':'))
            host_ok = false;
    if (!host_ok) {
        s_last_error = hex_text("CLDAPclient: ldap_init failed with 0x%lx", UTL_ldap_error_code(LDAP_PARAM_ERROR));
        return nullptr;
    }
    // A port outside 1 to 65535, such as 0 for "not set", falls back to the standard 389.
    const int port = i_port > 0 && i_port <= 65535 ? i_port : LDAP_PORT;
    const std::string host = s_host.find(':') != std::string::npos ? "[" + s_host + "]" : s_host;
    const std::string url = "ldap://" + host + ":" + std::to_string(port);

    auto c = std::make_unique<Connection>();
    // This creates the session without contacting the server. The connection is made by the first
    // operation, so an unreachable host shows up in the bind or the search, not here.
    int rc = ldap_initialize(&c->ld, url.c_str());
    if (rc != LDAP_SUCCESS || !c->ld) {
        c->ld = nullptr;
        s_last_error = hex_text("CLDAPclient: ldap_init failed with 0x%lx", UTL_ldap_error_code(rc));
        return nullptr;
    }
    const int version = LDAP_VERSION3;
    timeval timeout{static_cast<time_t>(kLdapCallTimeout.count()), 0};
    // The chain stops at the first option that fails and leaves its code in rc for the error text.
    // Version 3 is needed for the paging control. The network timeout limits connecting and the
    // other one limits waiting for results, so a silent server cannot hold the caller
    // indefinitely. With referrals off, libldap does not go on to other servers by itself.
    if ((rc = ldap_set_option(c->ld, LDAP_OPT_PROTOCOL_VERSION, &version)) != LDAP_OPT_SUCCESS ||
        (rc = ldap_set_option(c->ld, LDAP_OPT_NETWORK_TIMEOUT, &timeout)) != LDAP_OPT_SUCCESS ||
        (rc = ldap_set_option(c->ld, LDAP_OPT_TIMEOUT, &timeout)) != LDAP_OPT_SUCCESS ||
        (rc = ldap_set_option(c->ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF)) != LDAP_OPT_SUCCESS ||
        (rc = ldap_set_option(c->ld, LDAP_OPT_SIZELIMIT, &i_size_limit)) != LDAP_OPT_SUCCESS) {
        s_last_error = hex_text("CLDAPclient: SetOption Error:%0lX", UTL_ldap_error_code(rc));
        return nullptr;
    }
    // A stop request is not a library failure, so the error text carries code 0.
    if (i_quit.load()) {
        s_last_error = hex_text("CLDAPclient: SetOption Error:%0lX", 0);
        return nullptr;
    }
    // Ownership passes to the caller as a raw pointer; both callers put it straight into a
    // unique_ptr, which ends the session on each way out.
    return c.release();
}

int CLDAPclient::Bind(Connection& c, const std::string& dn, const std::string& password)
{
    // cred borrows the password's buffer instead of copying it. That holds because the call below
    // is synchronous and libldap does not write to the credentials.
    berval cred{password.size(), const_cast<char*>(password.data())};
    // An empty DN is sent as null, which makes this an anonymous bind. Callers that must prove an
    // identity have to rule out an empty DN and an empty password first, as Authenticate does.
    const int rc = ldap_sasl_bind_s(c.ld, dn.empty() ? nullptr : dn.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr,
                                    nullptr, nullptr);
    if (rc == LDAP_SUCCESS) return 1;
    // Results are 1 for accepted, 0 for refused and -1 when the directory gave no verdict;
    // Authenticate passes them on for the user's own bind.
    if (is_refusal(rc)) {
        s_last_error = hex_text("CLDAPclient: ldap_bind_s failed with 0x%lx", UTL_ldap_error_code(rc));
        return 0;
    }
    s_last_error = hex_text("CLDAPclient: ldap_connect failed with 0x%lx", UTL_ldap_error_code(rc));
    return -1;
}

int CLDAPclient::FindUserDn(Connection& c, const std::string& name, std::string* dn)
{
    // With the login attribute "uid" and the name "anna" the filter ends in "(uid=anna))". The
    // name is escaped because it comes from outside; the attribute name is a setting and goes in
    // as it is.
    const std::string filter = "(&(objectCategory=person)(objectClass=user)(" + s_ldap_login_attr.get() + "=" +
                               UTL_ldap_escape_filter_value(name) + "))";
    // LDAP_NO_ATTRS asks for no attributes at all, since the DN comes with each entry anyway. The
    // local array provides the writable char* the library's interface wants.
    char no_attributes[] = LDAP_NO_ATTRS;
    char* attrs[] = {no_attributes, nullptr};
    timeval timeout{static_cast<time_t>(kLdapCallTimeout.count()), 0};
    LDAPMessage* res = nullptr;
    // A size limit of 2 is enough to tell a unique match from an ambiguous one without fetching
    // more.
    const int rc = ldap_search_ext_s(c.ld, s_base_dn.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(), attrs, 1, nullptr,
                                     nullptr, &timeout, 2, &res);
    int result = 0;
    if (rc == LDAP_SUCCESS) {
        // Anything but exactly one entry leaves result at 0, so zero matches and two matches are
        // both reported as refused credentials.
        if (ldap_count_entries(c.ld, res) == 1) {
            if (char* text = ldap_get_dn(c.ld, ldap_first_entry(c.ld, res))) {
                *dn = text;
                ldap_memfree(text);
                // An empty DN must not count as found, because Bind would turn it into an
                // anonymous bind.
                result = dn->empty() ? 0 : 1;
            }
        }
        if (result == 0)
            s_last_error = hex_text("CLDAPclient: ldap_bind_s failed with 0x%lx", LDAP_INVALID_CREDENTIALS);
    } else if (rc == LDAP_SIZELIMIT_EXCEEDED) {
        // Two entries answer to the name: neither is this user for sure.
        s_last_error = hex_text("CLDAPclient: ldap_bind_s failed with 0x%lx", LDAP_INVALID_CREDENTIALS);
    } else {
        s_last_error = hex_text("CLDAPclient: ldap_search_s failed with 0x%0lx", UTL_ldap_error_code(rc));
        result = -1;
    }
    // libldap may hand back a result even when the search fails, so it is freed on this common
    // path rather than in the success branch.
    if (res) ldap_msgfree(res);
    return result;
}

// ---- Authenticate ---------------------------------------------------------------

int CLDAPclient::Authenticate()
{
    UTL_log_trace_enter("CLDAPclient::Authenticate");
    // An empty password (an anonymous bind on many servers) or no name to
    // bind with proves nothing: refused without asking the directory.
    if (s_password.empty() || s_user.empty()) {
        // Gives the same text as a failed user lookup, so the caller sees an ordinary refusal.
        s_last_error = hex_text("CLDAPclient: ldap_bind_s failed with 0x%lx", LDAP_INVALID_CREDENTIALS);
        return 0;
    }
    try {
        std::unique_ptr<Connection> c(Open());
        if (!c) return -1;
        // In this mode s_user must already be the complete bind DN; there is no service account
        // and no search.
        if (is_linux_directory()) return Bind(*c, s_user, s_password);

        // Find the user's entry as the service account, then bind as it.
        const std::string service_user = APP_config_value("LDAP_INTEGRATION_USER");
        const std::string service_password = APP_config_value("LDAP_INTEGRATION_PASS");
        // When both settings are empty, the search below runs without a bind, that is anonymously.
        if (!service_user.empty() || !service_password.empty()) {
            const int bound = Bind(*c, service_user, service_password);
            // A refused service account is the set-up's fault, not the user's.
            if (bound != 1) return -1;
        }
        std::string dn;
        const int found = FindUserDn(*c, s_user, &dn);
        // 0 (no unique entry) and -1 (search failed) are passed on as they are.
        if (found != 1) return found;
        // Binding again on the same session replaces the service identity, so the result depends
        // on the user's own password.
        return Bind(*c, dn, s_password);
    } catch (...) {
        s_last_error = "CLDAPclient: unexpected failure";
        return -1;
    }
}

// ---- ReadDirectory ---------------------------------------------------------------

int CLDAPclient::ReadDirectory(const std::string& filter, std::map<std::string, std::string>* groups)
{
    UTL_log_trace_enter("CLDAPclient::ReadDirectory");
    // Starts empty on each read: a name left from an earlier one would keep a departed account
    // from being removed. Each return of -1 further down comes before the removal step, so an
    // incomplete read removes nothing, though accounts updated up to then stay updated.
    cmap_seen.clear();
    try {
        std::unique_ptr<Connection> c(Open());
        if (!c) return -1;
        // The service account, or an anonymous read when none is set. A
        // refused service account ends the read: reading on anonymously
        // would see a part of the directory and take the rest for deleted.
        if (Bind(*c, s_user, s_password) != 1) return -1;

        const std::string login_attr = s_ldap_login_attr.get();
        std::vector<std::string> names = requested_attributes(login_attr);
        std::vector<char*> attrs;
        // The pointers lead into the strings of names, so that vector must not change while attrs
        // is in use. The null that follows ends the list for the library.
        for (auto& n : names) attrs.push_back(n.data());
        attrs.push_back(nullptr);

        std::map<std::string, std::string> no_groups;
        // Without a caller's map the local one stays empty and no group accounts are made. Names
        // already in the caller's map are kept and handled as groups too.
        std::map<std::string, std::string>& group_map = groups ? *groups : no_groups;
        long entries = 0;
        berval* cookie = nullptr;
        // Holds a reference to the cookie pointer, not a copy, so it frees whichever cookie is
        // current when the function is left.
        struct CookieFree {
            berval*& b;
            ~CookieFree()
            {
                if (b) ber_bvfree(b);
            }
        } cookie_guard{cookie};

        do {
            if (i_quit.load()) {
                s_last_error = hex_text("CLDAPclient: ldap_search_s failed with 0x%0lx", 0);
                return -1;
            }
            LDAPControl* page = nullptr;
            berval empty{0, nullptr};
            // The first request sends an empty cookie, later ones the cookie from the previous
            // answer. The 0 makes the control non-critical: a server that does not know paging may
            // ignore it and answer in one piece.
            int rc = ldap_create_page_control(c->ld, kLdapPageSize, cookie ? cookie : &empty, 0, &page);
            if (rc != LDAP_SUCCESS) {
                s_last_error = hex_text("CLDAPclient: ldap_search_s failed with 0x%0lx", UTL_ldap_error_code(rc));
                return -1;
            }
            LDAPControl* controls[] = {page, nullptr};
            timeval timeout{static_cast<time_t>(kLdapCallTimeout.count()), 0};
            LDAPMessage* res = nullptr;
            rc = ldap_search_ext_s(c->ld, s_base_dn.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(), attrs.data(), 0,
                                   controls, nullptr, &timeout, i_size_limit, &res);
            ldap_control_free(page);
            // Declared inside the loop, so each page's result is freed at the end of its turn and
            // on the early returns. The entries walked below belong to this result.
            struct ResFree {
                LDAPMessage* m;
                ~ResFree()
                {
                    if (m) ldap_msgfree(m);
                }
            } res_guard{res};
            // A search the server cut short (size or time limit) is a failure
            // like any other: what it left out must not count as deleted.
            if (rc != LDAP_SUCCESS) {
                s_last_error = hex_text("CLDAPclient: ldap_search_s failed with 0x%0lx", UTL_ldap_error_code(rc));
                return -1;
            }

            for (LDAPMessage* e = ldap_first_entry(c->ld, res); e; e = ldap_next_entry(c->ld, e)) {
                if (i_quit.load()) {
                    s_last_error = hex_text("CLDAPclient: ldap_first_entry/ldap_next_entry failed with 0x%0lx", 0);
                    return -1;
                }
                // Counts skipped and nameless entries as well, because the check after the loop
                // asks whether the directory answered with anything at all.
                ++entries;
                LdapEntryMap entry;
                if (char* dn = ldap_get_dn(c->ld, e)) {
                    if (*dn) entry["node_dn"] = dn;
                    ldap_memfree(dn);
                }
                std::string account;
                std::vector<std::string> member_of;
                BerElement* ber = nullptr;
                // The library allocates each attribute name, so it is copied and freed at once.
                // Names are compared without regard to case because a server may spell them
                // differently from the request.
                for (char* a = ldap_first_attribute(c->ld, e, &ber); a; a = ldap_next_attribute(c->ld, e, ber)) {
                    const std::string attr = a;
                    ldap_memfree(a);
                    berval** values = ldap_get_values_len(c->ld, e, attr.c_str());
                    if (!values) continue;
                    const int count = ldap_count_values_len(values);
                    if (count > 0 && values[0]) {
                        const std::string first(values[0]->bv_val ? values[0]->bv_val : "", values[0]->bv_len);
                        // Just the first value goes into the entry. For memberOf all values are
                        // collected as well: a user in three groups has one in entry["memberOf"]
                        // and three in member_of.
                        entry[attr] = first;
                        if (account.empty() && qor::ascii_iequal(attr, login_attr)) account = first;
                        if (qor::ascii_iequal(attr, "memberOf"))
                            for (int i = 0; i < count; ++i)
                                member_of.emplace_back(values[i]->bv_val ? values[i]->bv_val : "",
                                                       values[i]->bv_len);
                    }
                    ldap_value_free_len(values);
                }
                // The 0 frees the cursor alone; its buffer belongs to the message, which res_guard
                // releases.
                if (ber) ber_free(ber, 0);

                account = UTL_str_trim_w(account);
                std::string member_of_groups;
                for (const auto& group_dn : member_of) {
                    const std::string group = group_name_of(group_dn);
                    if (group.empty() || IsSkipped(group)) continue;
                    // Builds the reverse view, from group to members: if anna and ben both list
                    // Sales, group_map["Sales"] becomes "anna,ben". A group's list is complete
                    // only after the last page.
                    if (groups && !account.empty()) add_to_list(group_map[group], account);
                    member_of_groups += (member_of_groups.empty() ? "" : ",") + group;
                }
                if (!member_of_groups.empty()) entry["memberOfGroups"] = member_of_groups;

                if (!account.empty() && !IsSkipped(account)) {
                    // The name is marked before the update, so an account whose update fails or is
                    // declined still counts as present and is not removed. Case folding makes the
                    // later comparison independent of spelling.
                    cmap_seen[qor::casefold(account)] = "";
                    UpdateAccount(entry);
                }
            }

            // The next page, when the server says there is one.
            LDAPControl** response = nullptr;
            int err = LDAP_SUCCESS;
            // The final 0 tells the library not to free res, which res_guard still owns.
            if (ldap_parse_result(c->ld, res, &err, nullptr, nullptr, nullptr, &response, 0) != LDAP_SUCCESS) {
                s_last_error = hex_text("CLDAPclient: ldap_search_s failed with 0x%0lx", LDAP_DECODING_ERROR);
                return -1;
            }
            // Clearing the pointer after the free matters twice: the loop ends if no new cookie
            // arrives, and cookie_guard does not free the old one again.
            if (cookie) {
                ber_bvfree(cookie);
                cookie = nullptr;
            }
            if (LDAPControl* pr = response ? ldap_control_find(LDAP_CONTROL_PAGEDRESULTS, response, nullptr)
                                           : nullptr) {
                ber_int_t estimate = 0;
                berval next{0, nullptr};
                // The cookie is duplicated because next's own buffer is freed just below. An empty
                // cookie means this was the last page.
                if (ldap_parse_pageresponse_control(c->ld, pr, &estimate, &next) == LDAP_SUCCESS &&
                    next.bv_len > 0)
                    cookie = ber_bvdup(&next);
                if (next.bv_val) ber_memfree(next.bv_val);
            }
            if (response) ldap_controls_free(response);
        } while (cookie && cookie->bv_len > 0);

        // An empty answer is taken for a failure, never for "everyone left".
        if (entries == 0) {
            s_last_error = hex_text("CLDAPclient: ldap_count_entries failed with 0x%0lx", 0);
            return -1;
        }

        // Group accounts, each with its complete member list.
        for (const auto& [group, members] : group_map) {
            // The group's name serves as an account name and so also as a folder name. The
            // converted form is the one marked as seen; marking the raw one could let the removal
            // step below take the group account for departed.
            const std::string name = UTL_str_make_file_name_safe(group);
            cmap_seen[qor::casefold(name)] = "";
            UpdateAccount(LdapEntryMap{{login_attr, name}, {"members", members}});
        }

        // Enabled directory-made accounts the read did not meet.
        auto ldap_accounts = cmap_ldap_accounts.snapshot();
        for (const auto& [name, path] : *ldap_accounts) {
            // A stop request here leaves the remaining accounts untouched, and the read still
            // returns 1.
            if (i_quit.load()) break;
            if (!cmap_seen.count(qor::casefold(name))) RemoveAccount(name);
        }
        return 1;
    } catch (...) {
        s_last_error = "CLDAPclient: unexpected failure";
        return -1;
    }
}

// ---- UpdateAccount / RemoveAccount -----------------------------------------------

void CLDAPclient::UpdateAccount(const LdapEntryMap& entry)
{
    try {
        // Reads the name under the same attribute ReadDirectory used, which is why group entries
        // carry theirs there too. Exceptions end in the empty handler below, so one bad entry does
        // not stop the whole read.
        const std::string name = UTL_str_trim_w(value_of(entry, s_ldap_login_attr.get()));
        if (name.empty() || UTL_str_has_forbidden_chars(name, 0)) return;
        const std::string home = APP_get_account_folder(name, "");
        if (home.empty()) return;

        AccountRecord record;
        // 1 means present and -1 absent; on any other result nothing is created below, as the
        // account's state is not known.
        int found = APP_is_user_present("", name, &record, 0);
        std::string ini = found == 1 ? value_of(record, "INIPATH") : home + "/info.ini";
        if (found != 1 && std::filesystem::exists(ini)) {
            // Made by an earlier read that the account index has not picked
            // up yet: update it, never write a new record over it.
            record.clear();
            // A file that exists but cannot be loaded ends the update, so it is not overwritten
            // with a new record.
            if (!APP_load_user_ini(ini, &record, 0)) return;
            found = 1;
        }
        if (found == 1) {
            if (value_of(record, "ACCOUNTFROMLDAP") != "1") return;  // a local account of that name
            bool changed = false;
            // Ownership is checked again on the record the callback receives, since it may differ
            // from the one looked up above. The callback returns true just when a key really
            // changed.
            APP_update_user_ini(ini, name, [&](AccountRecord& fresh) {
                if (value_of(fresh, "ACCOUNTFROMLDAP") != "1") return false;
                changed = apply_directory_keys(fresh, entry, false);
                return changed;
            });
            // A flag, not a count, unlike i_created and i_removed.
            if (changed) i_changed = 1;
            return;
        }
        if (found != -1) return;
        // A new account: its name must be one an administrator could give.
        if (!UTL_str_is_acceptable_account_name(name)) return;
        // The order matters: folders before the file that lies in them, defaults before the
        // directory's values so that those have the last word. A failed step ends the creation
        // without writing a record.
        if (!APP_create_mailbox_folders(name, "")) return;
        if (!APP_init_account_defaults(&record, name)) return;
        apply_directory_keys(record, entry, true);
        // Marks the account as directory-made. Without it later reads would take it for a local
        // account and neither update nor remove it.
        record["ACCOUNTFROMLDAP"] = "1";
        if (APP_write_user_ini(ini, &record, name)) ++i_created;
    } catch (...) {
    }
}

void CLDAPclient::RemoveAccount(const std::string& name)
{
    try {
        const std::string trimmed = UTL_str_trim_w(name);
        std::string user, domain;
        UTL_str_split_first_w("@", trimmed, user, domain);
        if (user.empty() || domain.empty()) {
            user = trimmed;
            domain.clear();
        }
        if (user.empty() || UTL_str_has_forbidden_chars(user, 0) || UTL_str_has_forbidden_chars(domain, 0)) return;
        AccountRecord record;
        if (APP_is_user_present(domain, user, &record, 0) != 1) return;
        if (value_of(record, "ACCOUNTFROMLDAP") != "1") return;
        // Any value other than DISABLE or DELETE leaves the account as it is.
        const std::string option = APP_config_value("LDAP_INTEGRATION_ACCT_REMOVAL_OPTION");
        if (option == "DISABLE") {
            bool disabled = false;
            APP_update_user_ini(value_of(record, "INIPATH"), user, [&](AccountRecord& fresh) {
                // An account that is already disabled makes the callback return false, so
                // i_changed is not set for it.
                if (value_of(fresh, "ACCOUNTFROMLDAP") != "1" || value_of(fresh, "ACCOUNTENABLED") != "1")
                    return false;
                fresh["ACCOUNTENABLED"] = "0";
                disabled = true;
                return true;
            });
            if (disabled) i_changed = 1;
        } else if (option == "DELETE") {
            // The list of enabled accounts may be older than the record: one
            // disabled since (by an earlier read under DISABLE) is left alone.
            AccountRecord fresh;
            // If the record cannot be loaded, its present state is unknown and nothing is deleted.
            if (!APP_load_user_ini(value_of(record, "INIPATH"), &fresh, 0)) return;
            if (value_of(fresh, "ACCOUNTFROMLDAP") != "1" || value_of(fresh, "ACCOUNTENABLED") != "1") return;
            if (APP_delete_account(domain.empty() ? user : user + "@" + domain)) ++i_removed;
        }
    } catch (...) {
    }
}
