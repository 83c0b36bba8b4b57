#pragma once
// The lists tab: the IP access lists (open relay, connection rules with the
// default mode, white list, black list), the aliases and the hourly sending
// limits, filled from the loaded maps and written back whole, as the page
// sends them, into ipaccess.ini, alias.ini and limitsmtp.ini.
#include "console/QorMsrvDlgb.h"
#include "core/AppState.h"

#include <atomic>
#include <string>
#include <string_view>

namespace qor::console {

// 1 while UpdateListsPage fills the lists: write-backs are ignored then.
extern std::atomic<int> i_lists_page_busy;

// Fills the six lists from the maps (rows travel as JSON arrays).
void UpdateListsPage(CQorMsrvDlgb& dlg);

// The click handlers of the three channels; each takes the channel text
// ("<br>"-separated lines), checks it again and writes its file. They
// return 0 (the event table's convention).
int OnApplyIpList(CQorMsrvDlgb& dlg, const std::string& text);
int OnApplyAliasList(CQorMsrvDlgb& dlg, const std::string& text);
int OnApplyLimitList(CQorMsrvDlgb& dlg, const std::string& text);

// The file bodies the handlers hand to the writers: the channel text
// trimmed, upper-cased (ipaccess.ini) or lower-cased (the other two), "<br>"
// made CR LF. False when a line would not be a valid entry of its file (or
// the text holds CR, LF or NUL), with `error` the page's message for it.
bool lists_ip_body(std::string_view text, std::string& body, std::string& error);
bool lists_pair_body(std::string_view text, std::string& body, std::string& error);

// `body` with a "<key>=" line added for each stored entry of that kind it
// lacks (with its comment): what a file without a default line held and the
// page could not show.
std::string lists_keep_entries(std::string body, const std::string& key, const qor::TextMap& exact,
                               const qor::TextMap& patterns, const qor::TextMap& comments);

// Registers the tab's fills and event-table entries.
void APP_register_lists_tab();

}  // namespace qor::console
