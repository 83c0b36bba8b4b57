#include "config/Domains.h"

#include "core/AppState.h"
#include "config/ConfigLoad.h"
#include "config/HostDns.h"
#include "core/FileSystem.h"
#include "core/Text.h"
#include "platform/CaseFold.h"
#include "platform/PathResolver.h"

#include <set>

namespace qor {

std::string hosts_folder()
{
    std::string root = APP_folder("ROOT");
    if (root.empty()) return {};
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    return root + "/HOSTS";
}

std::string default_host_folder()
{
    std::string hosts = hosts_folder();
    return hosts.empty() ? std::string() : hosts + "/DEFAULT";
}

std::string host_folder_for(std::string_view name)
{
    std::string hosts = hosts_folder();
    if (hosts.empty()) return {};
    if (auto found = find_component_ci(hosts, name)) return hosts + "/" + *found;
    return hosts + "/" + casefold(name);
}

}  // namespace qor

namespace {

using qor::TextMap;

// The ASCII form of a name that holds non-ASCII letters, or "".
std::string ascii_form(const std::string& name)
{
    if (!UTL_str_has_8bit_chars(name)) return {};
    std::string out;
    if (!UTL_str_idn_to_ascii(name, out) || out.empty()) return {};
    return out;
}

// The lower-cased, trimmed, non-empty entries of a comma-separated value.
StringArray list_entries(const std::string& value)
{
    StringArray out;
    UTL_str_tokenize_w(",", qor::casefold(value), out);
    return out;
}

// MX hosts of `domain` that resolve to an address of this machine are local
// names of the default host folder (unless already a key).
void enter_local_mx_hosts(qor::HostDns& dns, const std::string& domain, const TextMap& local_hosts,
                          const std::string& default_folder, TextMap& table)
{
    StringArray mx;
    if (dns.mx_hosts(domain, mx) <= 0) return;
    for (const auto& host : mx) {
        StringArray addresses;
        dns.a_records(host, addresses);
        for (const auto& a : addresses) {
            if (local_hosts.count(a) && !table.count(host)) table[host] = default_folder;
        }
    }
}

// Names the table always maps to the default host folder (later entries
// replace whatever a served domain of that name entered): accounts of such
// a domain live in HOSTS/DEFAULT/USERS, and no host folder is made for it.
bool maps_to_default_folder(const std::string& name)
{
    const std::string folded = qor::casefold(name);
    return folded == "localhost" || folded == "default" || (!folded.empty() && folded == qor::casefold(s_default_domain.get()));
}

// Enters a served domain with its ASCII form and creates its folders.
void enter_served_domain(qor::HostDns& dns, const std::string& domain, const TextMap& local_hosts,
                         const std::string& default_folder, TextMap& table)
{
    if (!qor::path_component_is_safe(domain)) return;
    if (maps_to_default_folder(domain)) {
        table[domain] = default_folder;
        enter_local_mx_hosts(dns, domain, local_hosts, default_folder, table);
        return;
    }
    const std::string folder = qor::host_folder_for(domain);
    UTL_fs_create_folder(folder);
    UTL_fs_create_folder(folder + "/USERS");
    table[domain] = folder;
    std::string ascii = ascii_form(domain);
    if (!ascii.empty()) table[ascii] = folder;
    enter_local_mx_hosts(dns, domain, local_hosts, default_folder, table);
}

}  // namespace

void APP_build_domain_table()
{
    TextMap table;
    TextMap backup;
    try {
        auto dns = qor::host_dns();
        const std::string d = qor::default_host_folder();
        if (d.empty()) {
            cmap_domains.replace({});
            cmap_backupmx_domains.replace({});
            return;
        }
        const TextMap local_hosts = *cmap_local_hosts.snapshot();
        for (const auto& [address, name] : local_hosts) table[address] = d;

        const std::string primary = qor::casefold(UTL_str_trim_w(APP_config_value("SMTP_PRIMARY_DOMAIN")));
        // An empty primary domain would name <ROOT>/HOSTS itself; it is left out.
        if (!primary.empty()) enter_served_domain(*dns, primary, local_hosts, d, table);

        for (const auto& sub : list_entries(APP_config_value("SMTP_SUB_DOMAIN")))
            enter_served_domain(*dns, sub, local_hosts, d, table);

        for (const auto& b : list_entries(APP_config_value("SMTP_BACKUPMX_FOR_DOMAIN"))) {
            backup[b] = d;
            std::string ascii = ascii_form(b);
            if (!ascii.empty()) backup[ascii] = d;
        }

        const std::string computer = s_default_domain.get();
        if (!computer.empty()) table[computer] = d;

        const std::string host = s_host_name.get();
        if (!host.empty() && qor::path_component_is_safe(host)) {
            const std::string folder = qor::host_folder_for(host);
            if (!qor::casefold_equal(computer, host) && !maps_to_default_folder(host)) {
                UTL_fs_create_folder(folder);
                UTL_fs_create_folder(folder + "/USERS");
            }
            table[host] = folder;
        }
        table["localhost"] = d;
        table["default"] = d;
    } catch (...) {
        // The tables keep what was entered so far.
    }
    cmap_domains.replace(std::move(table));
    cmap_backupmx_domains.replace(std::move(backup));
}

int APP_get_users_folder(std::string domain, std::string* out)
{
    if (!out) return 0;
    domain = qor::casefold(domain);
    if (!domain.empty()) {
        if (auto folder = cmap_domains.get(domain)) {
            *out = *folder + "/USERS";
            return 1;
        }
    }
    *out = APP_folder("USER");
    return 1;
}

void APP_register_domain_table_actions()
{
    APP_config_register_services([](qor::ConfigServices& s) { s.build_domain_table = APP_build_domain_table; });
}
