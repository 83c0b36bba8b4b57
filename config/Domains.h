#pragma once
// The domain table: every name under which mail is local, mapped to the host
// folder that holds that name's accounts, and the backup-MX table.
//
// cmap_domains (core/AppState.h) maps
//   - this machine's IPv4 addresses (keys of cmap_local_hosts),
//   - the primary domain SMTP_PRIMARY_DOMAIN and each SMTP_SUB_DOMAIN entry,
//     lower-cased (Unicode simple case fold), with their ASCII (punycode)
//     forms when they hold non-ASCII letters,
//   - MX hosts of those domains that resolve to one of this machine's
//     addresses, as DNS spells them,
//   - s_default_domain (the computer name), s_host_name, "localhost" and
//     "default"
// to <ROOT>/HOSTS/<name> or the default host folder <ROOT>/HOSTS/DEFAULT.
// Host folders are named by the lower-case Unicode form of the domain; an
// existing folder whose name differs only in letter case is used as it is,
// so no second folder differing only in case is ever made.
//
// cmap_backupmx_domains maps each SMTP_BACKUPMX_FOR_DOMAIN entry (and its
// ASCII form) to the default host folder; readers only test membership.
//
// Both tables are immutable snapshots: a build makes new maps and publishes
// them whole, so readers on other threads see the old table or the new one.

#include <string>
#include <string_view>

namespace qor {
// "<ROOT>/HOSTS" from the folder map ("" when ROOT is unknown).
std::string hosts_folder();
// The default host folder "<ROOT>/HOSTS/DEFAULT".
std::string default_host_folder();
// The host folder of a domain name: <ROOT>/HOSTS/<name>, the name lower-cased
// unless a folder matching it case-insensitively already exists.
std::string host_folder_for(std::string_view name);
}  // namespace qor

// Empties and refills cmap_domains and cmap_backupmx_domains from
// cmap_config, cmap_local_hosts, s_default_domain, s_host_name and DNS
// (qor::host_dns()). Creates the host folders and their USERS folders of the
// primary domain, the sub-domains and (when it differs from the computer
// name) the host name. An empty primary domain and list entries that cannot
// be folder names ("/", NUL, control characters, "." or "..") are skipped.
void APP_build_domain_table();

// The folder that holds the accounts of `domain`: the host folder + "/USERS"
// when the lower-cased domain is not empty and is a key of cmap_domains,
// else the folder map's "USER" folder (the default domain's users folder).
// Returns 1; 0 and nothing done when `out` is null.
int APP_get_users_folder(std::string domain, std::string* out);

// Registers APP_build_domain_table as the configuration loader's action for
// changes of SMTP_PRIMARY_DOMAIN, SMTP_SUB_DOMAIN and SMTP_BACKUPMX_FOR_DOMAIN.
// Called once by start-up in each process.
void APP_register_domain_table_actions();
