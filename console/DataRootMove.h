#pragma once
// Moving the data root (the summary's "IDH_CHG_DATAPATH") and opening it
// ("IDH_DATA_FOLDER").
//
// The move: pick a folder on the server, refuse what cannot be a data root,
// confirm, stop the mail service (and the add-on's web service), copy
// CONFIGS, HOSTS, LOGS and HTDOCS into the new folder keeping modes and
// modification times (symbolic links are copied as links, never followed),
// point datapath.ini at the new folder, end the console's watchers, delete
// the old trees, start the mail service again when it ran, set the add-on up
// for the new folders, and hand over to a new console process (a new
// address and token). The long steps run beside the console loop while a
// progress dialog (dataroot.html) shows them.
//
// Refused before anything stops: non-ASCII paths, relative paths, missing
// folders, the current root (compared as real paths), "/" and system trees,
// a folder inside the current root or holding it, and a folder that already
// holds one of the four trees.
#include <string>

namespace qor::console {

class CQorMsrvDlgb;

// The chosen folder's real path, or the refusal text ("" when accepted).
struct DataRootChoice {
    std::string path;
    std::string refusal;
};
DataRootChoice DRM_check_new_root(const std::string& old_root, const std::string& chosen);

// datapath.ini for the new root: "DATA_PATH=<new>" without a line end, and
// "\r\nARCHIVE_PATH=<value>" when the old file (`old_text`) named an archive
// path (its last such line).
std::string DRM_datapath_text(const std::string& new_root, const std::string& old_text);

// The trees moved, each a direct child of the data root.
inline constexpr const char* kDataRootTrees[] = {"CONFIGS", "HOSTS", "LOGS", "HTDOCS"};

// Click handlers.
void OnChangeDataPath(CQorMsrvDlgb& dlg);
void OnOpenDataFolder(CQorMsrvDlgb& dlg);

// Registers the two clicks, the data folder's fill of the summary and the
// console's stand-ins for the shell (UTL_sys_shell_open, the folder picker).
void APP_register_data_root_move();

}  // namespace qor::console
