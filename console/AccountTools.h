#pragma once
// The account tools of the accounts tab: the generator of a numbered series
// of accounts, the import of accounts from a CSV file, the account report
// and the account-capture switch.
#include "config/AccountRecord.h"

#include <string>
#include <utility>
#include <vector>

namespace qor::console {

class CQorMsrvDlgb;

// The summary lines of a generator or CSV run.
struct BulkAccountsOutcome {
    std::string lines;  // "line %d: ...\n" per skipped line
    int imported = 0;
    int skipped = 0;
    // "Total account(s) imported: %d, skipped: %d" after the lines.
    std::string Summary() const;
};

// Eight lower-case hexadecimal digits from the cryptographic random source
// ("" when it fails).
std::string APP_new_initial_password();

// Digits of the generator's counter for a span of end minus start.
int APP_bulk_number_width(long long span);

// Creates one account as the generator and the CSV import do: `fields` are
// the record keys to set over the defaults. Adds the line of a refusal to
// `out` with position `n` and counts the result.
void APP_bulk_create_account(const std::string& name, const std::string& domain, const AccountRecord& fields,
                             int n, BulkAccountsOutcome& out);

// The generator's accounts: <ident><counter, zero-padded> for every counter
// from `start` to `end`. Nothing when end is below start (returns false).
bool APP_generate_accounts(const std::string& ident, long long start, long long end, const std::string& domain,
                           const std::string& department, BulkAccountsOutcome& out);

// The CSV import of the text of a file (eleven fields a line).
BulkAccountsOutcome APP_import_accounts_csv(const std::string& text);

// The account report of the listed accounts (account key, record path), in
// that order; passwords only when `passwords`.
std::string APP_format_user_report(const std::vector<std::pair<std::string, std::string>>& accounts,
                                   bool passwords);

// The capture switch: "START" while off writes ACCOUNT_CAPTURE=YES, "STOP"
// while on writes NO; 1 when it wrote, 0 when nothing changed. With `dlg`
// (a press on the page) the mode then in force is sent to the page's buttons.
int APP_capture_switch(const std::string& word, CQorMsrvDlgb* dlg = nullptr);

// Sends the capture mode to the page's buttons (after a list rebuild).
void APP_capture_show_mode(CQorMsrvDlgb& dlg);

// Registers the event-table entries of the tools.
void APP_register_account_tools();

}  // namespace qor::console
