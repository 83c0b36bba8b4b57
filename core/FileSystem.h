#pragma once
// File-system access: the one place where files are created, replaced,
// appended to, moved, copied and deleted.
//
// Promises:
//  - UTL_fs_write_to_file never leaves a half-written file where a reader can
//    see it: the data go to a temporary file in the same folder, are fsync'd
//    and renamed over the target (the folder is fsync'd too). A reader sees
//    the old file or the new one, whole.
//  - UTL_fs_append_to_file writes each call's data with one O_APPEND write,
//    serialised per file inside the process, so lines of concurrent writers
//    never interleave.
//  - UTL_fs_move_file never replaces an existing destination.
//  - UTL_fs_delete_folder_tree removes only folders strictly inside the data
//    root or the add-on folder (and the program's own folder that holds
//    datapath.ini).
//  - File sizes are 64-bit throughout.
//
// Paths are UTF-8 with "/" separators. Every routine reports failure by its
// result only and never throws. While DEBUG_LEVEL is above 0 the moves,
// copies and deletions write "<I/O>" lines to the trace.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>

// 1 once the access-refused notice of UTL_fs_write_to_file has been given in
// this process (it is given at most once).
extern std::atomic<int> i_write_denied_notified;

// 1 when an entry exists at the path and is a folder, else 0.
int UTL_fs_folder_exists(const std::string& path);

// 1 when an entry exists at the path and is not a folder, else 0.
int UTL_fs_file_exists(const std::string& path);
inline int UTL_fs_file_exists_utf8(const std::string& path) { return UTL_fs_file_exists(path); }

// 1 when the folder exists afterwards (it existed, or it and its missing
// parents were created), else 0.
int UTL_fs_create_folder(const std::string& path);

// Moves a file or folder; an existing destination is never replaced (the move
// fails). `context` names the calling module and is not reported. 1 / 0.
int UTL_fs_move_file(const std::string& source, const std::string& destination,
                     const std::string& context);

// Copies a file, replacing an existing destination through a temporary file
// and rename (a reader of the destination sees the old or the new copy).
// The copy keeps the source's modification time. 1 / 0.
int UTL_fs_copy_file(const std::string& source, const std::string& destination,
                     const std::string& context);

// Stores a message file under a further name: a hard link when source and
// destination lie on one file system (the source's data are fsync'd first),
// else a copy of its own through a temporary file. Every name of a stored
// message therefore shares one file: whoever changes a stored message writes
// a new file and renames it over the name (UTL_fs_write_to_file,
// UTL_fs_copy_file), never writes into it. With `sync_folder` the new name is
// made durable before the call returns (the folder's fsync, shared with
// concurrent callers); otherwise the caller calls UTL_fs_sync_folder. 1 / 0
// (nothing left behind).
int UTL_fs_link_or_copy(const std::string& source, const std::string& destination, bool sync_folder);

// Notes that the data of the open file `fd` (named `path`) were just fsync'd
// after its last write, so UTL_fs_link_or_copy need not flush them again for
// each further name while the file stays unchanged.
void UTL_fs_note_durable(int fd, const std::string& path);

// Makes the entries made in `folder` so far durable (fsync of the folder;
// concurrent callers share one fsync that started after their change). 1 / 0.
int UTL_fs_sync_folder(const std::string& folder);

// Deletes one file (not a folder). 1 / 0.
int UTL_fs_delete_file(const std::string& path);

// Deletes a folder with everything in it. The path is trimmed; it is refused
// (nothing happens) when it is 3 characters or shorter, or when it does not
// lie strictly inside the data root (folder key "ROOT") or the add-on folder
// (RIZEZUV_BASE_PATH) after resolution; the program's own folder (the one that
// holds datapath.ini) may be deleted as a whole. Symbolic links inside the
// tree are removed, never followed.
void UTL_fs_delete_folder_tree(const std::string& path);

// Copies the folder `source` with its contents into the folder `destination`
// when that folder exists (the copy is destination/<name of source>), else
// to `destination` itself. Mode 1 replaces existing files without asking;
// with any other mode an existing file is a refusal: the copy stops there and
// gives 0, as if the operator had declined. 1 copied, 0 on any error.
int UTL_fs_copy_folder_tree(const std::string& source, const std::string& destination, int mode);

// Opens an existing file for writing. Returns the descriptor (the caller
// closes it) or -1.
int UTL_fs_open_for_write(const std::string& path);

// A file's "creation time" is its modification time. Sets it. 1 / 0.
int UTL_fs_set_creation_time(std::chrono::system_clock::time_point when, const std::string& path);

// Sets the modification time from fourteen digits "YYYYMMDDhhmmss" read as
// UTC. Kind 0 (last-write time) and kind 1 (creation time) both set the
// modification time; any other kind, an impossible date or a missing file
// gives 0 and leaves the file alone.
int UTL_fs_set_file_time_from_text(std::string_view time_text, int kind, const std::string& path);

// Path pieces ("/" separates):
// the text after the last "/" (empty when there is none, when it is the first
// character or the last one).
std::string UTL_fs_get_file_name(std::string_view path);
// the text after the last "." of the whole argument (empty when there is none
// or it is the last character).
std::string UTL_fs_get_file_extension(std::string_view path);
// 1 and the parent folder in `parent` (one trailing "/" is dropped first;
// the parent of "/x" is "/"), or 0 for the root and for a path without "/".
int UTL_fs_get_parent_folder(std::string_view path, std::string& parent);
// 1 for the file-system root "/", else 0.
int UTL_fs_is_drive_root(std::string_view path);
// 1 and the full 64-bit size of the entry as decimal text.
int UTL_fs_find_data_size_text(const struct stat& entry, std::string& out);

// Replaces the whole file with `data` (created when missing; empty data
// leaves an empty file). Through a temporary file, fsync and rename; an
// existing file keeps its permission bits (never loosened: the result is the
// old bits masked by `mode`), a new one is created with `mode` less the umask.
// A stored message (".eml") keeps its modification time, which stands for
// its creation time. Evicts the path from the small-file cache and, for an
// account record ("info.ini"), records the new last-write time in
// cmap_file_time. Access refused (EACCES, EPERM, EROFS) gives one notice per
// process; a write still blocked after two retries (5 ms, 20 ms) gives a
// notice naming the file. 1 written, 0 failed (the old file is untouched).
int UTL_fs_write_to_file(std::string_view data, const std::string& path, mode_t mode = 0666);
inline int UTL_fs_write_text_as_utf8(std::string_view text, const std::string& path)
{
    return UTL_fs_write_to_file(text, path);
}

// Writes `prefix` followed by every byte of the regular file `source` (copied
// inside the kernel where it can) to `path`, replacing it whole as
// UTL_fs_write_to_file does (temporary file, fsync, rename, folder fsync),
// with the source's modification time; the result is noted durable. 1
// written, 0 not (nothing left behind; also when the source cannot be read
// or changes size meanwhile). With `flush_name` false the folder is not
// flushed: for a passing copy whose own name never needs to outlive a crash
// (it is linked elsewhere and those folders are flushed).
int UTL_fs_write_file_from(std::string_view prefix, const std::string& source, const std::string& path,
                           bool flush_name = true);

// Appends `data` (may be empty) to the file, creating it when missing, with
// one O_APPEND write. 1 when the file could be opened and the data written,
// else 0; no retries, no notice.
int UTL_fs_append_to_file(std::string_view data, const std::string& path);
