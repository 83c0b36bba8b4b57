#pragma once
// IMAP mailbox names: the wire's modified UTF-7 (RFC 3501 section 5.1.3) to
// and from the server's UTF-8, and the safe mapping of a name to the real
// folder that holds it.
//
// Inside the server a mailbox name is UTF-8 and "/" separates the levels.
// "INBOX" is canonical in upper case whatever case the client writes. A name
// from a client becomes a path only through these routines: they refuse
// empty, "." and ".." levels, "\", NUL and control characters (checked after
// the modified UTF-7 decoding, so "&AC4ALg-" is refused like ".."), resolve
// each existing level case-insensitively, and check that the result lies
// under the mount target (the account's FOLDERS tree).

#include <string>
#include <string_view>

#include "core/AppState.h"
#include "core/Text.h"

// out = the UTF-8 form of a modified UTF-7 name: printable characters stand
// for themselves ("+" too), "&-" is "&", "&" + modified base64 + "-" is a run
// of UTF-16 code units ("," for "/" of standard base64). Never refuses: an
// unpaired surrogate or an ill-formed byte becomes U+FFFD, and an "&" that
// begins no run stays "&". `out` may be the same object as `name`.
void UTL_imap_decode_mutf7(std::string& out, std::string name);

// out = the "/"-separated UTF-8 path in modified UTF-7, level by level; empty
// levels are dropped (a leading, trailing or doubled "/" does not survive).
// A level without 8-bit bytes is written as it is except "&" -> "&-"; any
// other level is written as RFC 3501 says (printable US-ASCII as itself,
// everything else in "&...-" runs). `out` may be the same object as the path.
void UTL_imap_encode_mutf7(std::string& out, std::string utf8_path);

// 1 when the UTF-8 mailbox name (one leading "/" allowed) has at least one
// level and no level that is empty, "." or "..", and holds no "\", NUL or
// control character; else 0.
int UTL_imap_check_mailbox_name(std::string_view name);

// The name with a first level spelled "inbox" in any case written "INBOX".
std::string UTL_imap_canonical_mailbox_name(std::string_view name);

// The real folder of a mailbox under `folders_root` (the account's FOLDERS
// folder): the name is checked (UTL_imap_check_mailbox_name), INBOX made
// canonical, each existing level resolved case-insensitively, and the result
// must lie under folders_root (symbolic links followed). 1 with out set, or 0
// with out unchanged.
int UTL_imap_mailbox_to_folder(const std::string& folders_root, std::string_view name,
                               std::string& out);

// Maps a mailbox name to the real folders of the session's mount table.
//  - name (in/out): one pair of surrounding double quotes is removed.
//  - virtual_path: "/" + the name (the name as it stands when it begins with
//    "/"), INBOX canonical.
//  - mounts: the session's mount table, case-folded virtual path -> real
//    folder, or several real folders joined by "*" (a merged view).
//  - real_folders: one real folder per target of the longest mounted prefix,
//    appended (UTL_vfs_map_to_real_paths: each is the target plus the rest of
//    the path, resolved case-insensitively and kept under the target).
//  - stopping (may be null): 1 while the session is being destroyed.
//  - wipe: 1 in remote-wipe mode: every name maps to the folder-map entry
//    "NULL" (when there is one).
// Returns 1 when a mount covers the name; 0 when the session is stopping, the
// name is refused, nothing covers it, or a resolved path would leave its
// mount target (nothing appended then).
int UTL_imap_resolve_mailbox_path(std::string& name, std::string& virtual_path,
                                  const qor::TextMap& mounts, StringArray& real_folders,
                                  const int* stopping, int wipe);
