#pragma once
// The folder-time cache (cmap_folder_time, core/AppState.h) tells an IMAP
// session cheaply whether its selected folder changed; every writer of this
// process that adds, renames or removes a message file raises the folder's
// in-process change counter, so a change is seen even within the file
// system's time-stamp granularity. Counters are process-wide and locked per
// call.

#include <string>

// The key of a real folder in cmap_folder_time and in the change counters:
// the path without a trailing "/", case-folded.
std::string APP_folder_key(const std::string& real_folder);

// The folder's present time text: "<mtime s>.<ns>-<ctime s>.<ns>-<changes>",
// changes being the folder's in-process change counter. "" when the folder
// has no status.
std::string APP_folder_time_text(const std::string& real_folder);

// Raises the in-process change counter of the folder that holds (or held)
// a message file. Call it after a message file of the folder was added,
// renamed or removed. `real_folder` is the folder, not the file.
void APP_note_folder_change(const std::string& real_folder);
