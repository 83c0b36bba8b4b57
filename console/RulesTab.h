#pragma once
// The rules tab: the filter-rule files of the FILTER folder, one row each;
// add and edit through the rule editor, delete, and download a published
// rule file from the maker's utility web service.
#include "console/QorMsrvDlgb.h"

#include <string>

namespace qor::console {

// Rebuilds the rule list from cmap_filters (refresh 0 or 1; other values do
// nothing).
void UpdateRuleList(CQorMsrvDlgb& dlg, int refresh);
// One row: [file name, element id of its run counter].
void FormatRuleItem(CQorMsrvDlgb& dlg, const std::string& file_name);

// Click handlers (they return 0).
int OnEditRule(CQorMsrvDlgb& dlg, const std::string& file_name);
int OnDeleteRule(CQorMsrvDlgb& dlg, const std::string& file_name);
int OnDownloadRule(CQorMsrvDlgb& dlg, const std::string& file_name);

// The request target of a published rule file: "https://<host>[:port]
// /download/<name>" with the name percent-encoded (a blank as "%20").
std::string rule_download_address(const std::string& host, int port, const std::string& file_name);

// Registers the tab's fills and event-table entries, and the gate of the
// network probes (the console's: the service is running, no shutdown).
void APP_register_rules_tab();

}  // namespace qor::console
