#pragma once
// The account index: how look-ups find accounts without walking the disk.
//
//   cmap_account_index  account key (lower case "<folder>@<DOMAIN>", or the
//                       folder name alone for an account without DOMAIN) ->
//                       path of its info.ini; keys are never removed, an
//                       account that disappeared keeps its key with "".
//   cmap_user_count     user name -> number of accounts of that name ("1"..)
//   cmap_user_path      user name -> info.ini of the last account of that
//                       name met by the rebuild
//   cmap_ldap_accounts  user name -> info.ini of an enabled directory-made
//                       account
// All four are snapshots: a rebuild builds new maps and publishes them when
// it is done. While it runs, i_account_scan_busy is 1 and look-ups walk the
// users folders instead.
//
// A relocation run moves account folders that lie under another domain's
// users folder than their record's DOMAIN says; it never replaces anything
// (a move whose destination exists is refused and the run reports 0).

#include "core/Text.h"

#include <atomic>
#include <string>
#include <utility>
#include <vector>

// 1 while an index rebuild runs.
extern std::atomic<int> i_account_scan_busy;

namespace qor {
// The users folders of the served domains, each once, with the first domain
// key that reaches it: keys that are IPv4 addresses, "localhost" and the
// computer name (s_default_domain) are skipped.
std::vector<std::pair<std::string, std::string>> users_folders_to_walk();
}  // namespace qor

// Relocate 0: rebuilds the index (and in the service writes
// <TEMP>/hostdump.ini). Relocate 1: moves misplaced account folders and
// leaves cmap_user_count, cmap_user_path and cmap_ldap_accounts empty.
// Returns 1, or 0 when a relocation found its destination occupied; returns
// 1 at once, doing nothing, while another rebuild runs.
int APP_rebuild_account_index(int relocate);
