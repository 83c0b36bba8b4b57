#pragma once
// The collaboration add-on's set-up: finding its folder, generating its
// "php.ini" and "httpd.conf" from its templates (core/DavConfig.h), copying
// its web documents into the data root, preparing copies of the mail
// server's TLS certificate for it, checking its ports and registering its
// web service "Apache(DAV)" with the service-control layer (unit
// "Apache-DAV", server/ServiceControl.h); plus the configuration tab's add-on
// buttons and the time-zone pick.
//
// Nothing is downloaded and nothing is started with raised rights or through
// a shell: the web service is registered as a unit that runs the add-on's
// server program from an argument vector. The set-up reports what really
// happened.
#include <functional>
#include <string>
#include <vector>

namespace qor::console {

class CQorMsrvDlgb;
struct PageClick;

// Sets up or checks the add-on. 1 when every step passed, else 0. Silent:
// nothing is shown, `text` receives the progress lines or the error.
// Interactive: notices in message boxes, the progress lines in one box at
// the end.
int APP_setup_lumo_addon(int silent, std::string* text);

// The add-on is in use (RIZEZUV_INTEGRATION_ENABLED is "YES"): its ports are
// probed and a data-root move takes its web service along.
bool APP_lumo_addon_in_use();

// Finds the add-on's folder: the folder of the setting
// RIZEZUV_DEFAULT_BASE_PATH (where the add-on's installer puts it), when it
// holds "LUMO.ico". 1 and the in-memory RIZEZUV_BASE_PATH set, else 0.
int APP_locate_lumo_base_path();

// The time zones the pick offers (sorted, each once).
const std::vector<std::string>& APP_lumo_time_zones();

// Click handlers: "IDH_RIZEZUV_BTN" (codes "0" .. "5") and "IDH_RIZEZUV_B1".
void OnLumoUtility(CQorMsrvDlgb& dlg, const PageClick& click);
void OnPickLumoTimeZone(CQorMsrvDlgb& dlg);

void APP_register_addon_setup();

}  // namespace qor::console
