#pragma once
// Virtual paths of IMAP and POP3 sessions and the session's mount table.
//
// A session sees its mailbox as a tree of virtual paths beginning with "/"
// ("/INBOX", "/INBOX/Sent", ...). Its mount table (`MountMap`, a member of
// AppCmdProcessor) maps lower-case (case-folded) virtual paths to real
// folders; a target may name several folders joined by "*", each of which
// receives the same relative path (a merged view). The longest mounted prefix
// of a path wins, so a path below no other mount maps under the "/" mount.
//
// Safety: a virtual path comes from the client. Every mapped real path is
// built from the mount folder and the path's tail with the shared resolver
// (platform/PathResolver.h): a tail with an empty, "." or ".." component or a
// control character is refused, each existing component is matched case-
// insensitively, and the result must lie under its mount folder.
//
// All texts are UTF-8.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// Resolves argument `arg` against the current virtual path `current`.
// mode 0 refuses an argument holding < > : \ | or a double quote; mode 1
// also * and ?; other modes check no characters. "." and "./" give the
// current path, ".." its parent (refused at the root); any other argument
// holding ".." or "//" is refused; an absolute argument replaces the current
// path, a relative one is appended. One trailing "/" is removed from a result
// longer than "/". 1 with `resolved` set when the result begins with "/",
// else 0.
int UTL_vfs_resolve_path(std::string current, const std::string& arg, std::string& resolved, int mode);

// Maps virtual path `vpath` through `mounts` (key: case-folded virtual path,
// value: folder or folders joined by "*"). With wipe 1 and a "NULL" folder in
// the folder map every path maps to that folder alone. Appends one real path
// per target folder to `out` and returns 1 when a mount was found and every
// mapped path is safe; returns 0 (nothing appended) when no mount covers the
// path or its tail is refused.
int UTL_vfs_map_to_real_paths(const std::string& vpath, const std::map<std::string, std::string>& mounts,
                              std::vector<std::string>& out, int wipe);

// The parent of a virtual path: "/" for "/x", "/a" for "/a/b" (one trailing
// "/" ignored). 1 with `parent` set; 0 for a path without "/" or shorter than
// two characters (`parent` emptied).
int UTL_vfs_parent_path(const std::string& vpath, std::string& parent);

// Every plain file matching `pattern` (shell wildcards * and ?, compared as
// the file system spells the name) in the real folders of virtual folder
// `vfolder`: file name -> full real path; a later folder's file of the same
// name replaces an earlier one. `stopping` (may be empty) is asked before each
// folder; a true answer ends the search. A folder that cannot be read is
// skipped. This is the body of AppCmdProcessor::CMD_ZZZ_FindMountedFiles.
void UTL_vfs_find_mounted_files(const std::string& vfolder, const std::string& pattern,
                                const std::map<std::string, std::string>& mounts, int wipe,
                                const std::function<bool()>& stopping,
                                std::map<std::string, std::string>& out);
