#pragma once
// alias.ini in the configuration folder: address aliases and whole-domain
// aliases, loaded into cmap_aliases (core/AppState.h) on every reload.
//
//   alias@domain=target@other        mail to the alias goes to the target
//   *@domain=*@other                 user@domain becomes user@other
//   *@domain=someone@other           every address of domain goes to one address
//
// Keys are case-folded when loaded (Unicode simple case fold, as
// qor::casefold does); targets are kept as written. A trailing "#" starts a
// comment that is read past.
//
// Also the small helpers that the three list files (ipaccess.ini, alias.ini,
// limitsmtp.ini) share.

#include "core/AppState.h"

#include <string>
#include <string_view>

namespace qor {

// The three-line fixed header of alias.ini, each line ended by CR LF; it is
// also the whole default file.
std::string alias_header();

// alias.ini and limitsmtp.ini are read up to this many bytes.
inline constexpr std::size_t kListReadLimit = 65536;

// Writes "<CONF>/<file_name>" as header + text, trimmed at both ends of the
// whole. 1 written; 0 without "CONF" in the folder map or when the write
// failed.
int write_list_file(std::string_view file_name, std::string_view header, std::string_view text);

// The path "<CONF>/<file_name>", writing `default_text` there first when no
// file exists; empty when the folder map has no "CONF".
std::string prepare_list_file(std::string_view file_name, std::string_view default_text);

// Reads at most `limit` bytes of the file into `out`. True when the file
// could be opened (an empty file reads as empty text).
bool read_list_file(const std::string& path, std::string& out, std::size_t limit);

// The entries of an alias.ini or limitsmtp.ini text: key (case-folded) ->
// value (trimmed), a later line replacing an earlier one; lines without "=",
// with an empty key or value, or whose trimmed key equals `skip_key` exactly
// (before folding) are left out.
TextMap parse_list_map(std::string_view text, std::string_view skip_key = {});

}  // namespace qor

// Writes alias.ini (header, then the list text with CR LF lines). 1 written;
// 0 without "CONF" or when the write failed.
int APP_write_alias(std::string_view text);

// (Re)loads alias.ini into cmap_aliases (writing the default file when none
// exists); the header's example key "*@domain1.tld", should it be
// uncommented, is ignored. 1 when the file was read; 0 without "CONF" or when
// it cannot be read (cmap_aliases is then empty).
int APP_load_alias();

// Resolves a recipient (pass it case-folded, as the keys are): a whole-domain
// alias "*@<domain>" is tried first: its target "*@x" gives user@x, "u@x"
// gives u@x, a target without a user or a domain resolves nothing (the exact
// address is then not tried). Otherwise an exact alias gives its target as
// written. 1 with `target` set; 0 with `target` unchanged. The result is not
// resolved again.
int APP_resolve_alias(const std::string& address, std::string& target);
