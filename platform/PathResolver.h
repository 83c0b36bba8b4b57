#pragma once
// Paths built from names: case-insensitive look-up and the safe-path check.
//
// Linux names are case-sensitive; the names of accounts, IMAP folders, rule
// files, certificate-store entries and mailing lists are not. Every look-up of
// such a name goes through `resolve_path_ci`: an existing entry with exactly
// that name wins, otherwise an entry whose Unicode case fold matches (the
// byte-wise smallest of them, so the answer is stable). A component that does
// not exist is kept as given; a caller creating it then creates no second name
// differing only in case from an existing one.
//
// Any path built from outside input (mailbox names, rule names, file names
// from the console, queue paths) goes through `safe_path_join`: it refuses
// empty, "." and ".." components, NUL and control characters, resolves the
// components, and checks that the result, symbolic links followed, lies under
// the base folder.

#include <optional>
#include <string>
#include <string_view>

namespace qor {

// True for a non-empty name other than "." and ".." without "/", NUL or a
// control character (0x01-0x1F, 0x7F).
bool path_component_is_safe(std::string_view name);

// True for a relative path ("/"-separated) whose every component is safe. An
// absolute path, a trailing or doubled "/" (an empty component) are refused.
bool relative_path_is_safe(std::string_view rel);

// The on-disk name in folder `dir` that `name` refers to: `name` itself when
// such an entry exists, else the case-fold match; nullopt when there is none.
std::optional<std::string> find_component_ci(const std::string& dir, std::string_view name);

// `base` + "/" + `rel` with each existing component of `rel` replaced by its
// on-disk spelling. Makes no safety check; see `safe_path_join`.
std::string resolve_path_ci(const std::string& base, std::string_view rel);

// True when `path`, with symbolic links of its existing part resolved and the
// rest normalised, is `base` itself or lies below it (base resolved the same
// way). A dangling symbolic link on the way counts as outside.
bool path_is_under(const std::string& base, const std::string& path);

// The checked, case-resolved path of `rel` under `base`, or nullopt when `rel`
// is unsafe or the result would lie outside `base`.
std::optional<std::string> safe_path_join(const std::string& base, std::string_view rel);

}  // namespace qor
