#pragma once
// The outbound-queue views of the monitor overlay: the unsent list, delete
// all, delete one account's messages, export of the retry slots, open and
// delete one message. The console reads and deletes the queue files itself;
// the service's queue workers simply no longer find a deleted entry.
//
// A path from the page is never trusted: delete acts only on a message file
// directly inside one of the slot folders 01..95, open (a read-only text
// view) only on a message file where messages are kept (the queue slots,
// the mailbox folders, the archive), never on settings, keys or records.
#include <nlohmann/json.hpp>

#include <functional>
#include <string>

namespace qor::console {

class CQorMsrvDlgb;

// Rows of one batch reach the page once the batch is longer than this.
inline constexpr std::size_t kUnsentBatchChars = 500000;

// The account shown for a message: ACCT "@" DOMN, or ACCT alone for the
// default domain.
std::string APP_queue_row_account(const std::string& acct, const std::string& domn);

// Where a message file named by the page may lie.
enum class MessagePlaces {
    queue,   // directly inside a slot folder 01..95
    stored,  // a slot folder, a mailbox folder (HOSTS/<domain>/USERS/<account>/
             // FOLDERS/... or POP3/...), or the archive
};
// The canonical path of the "*.eml" message file `given` (trimmed) names, or
// "" when it is no regular file reached without a symbolic link, or does not
// lie in `places`.
std::string APP_queue_checked_message_path(const std::string& given, MessagePlaces places);

// Deletes every queued message (each control file first); the number of
// message files deleted.
int APP_queue_delete_all();
// Deletes the messages of one account ("name" or "name@domain"); calls
// `kept` with the row of every message left.
int APP_queue_delete_account(const std::string& picked, const std::function<void(const nlohmann::json&)>& kept);
// The export text of the retry slots 91..95 ("" when none).
std::string APP_queue_export_text();

// The unsent counter record (IDH_R_SMTP_MAIL_UNSENT) the service sent: shown
// as it came, or, once the console has deleted queued messages itself (the
// service's count then still holds them), replaced by the console's own
// count of the slot folders.
void APP_queue_show_unsent_record(const std::string& html);
// The service started: its workers count every slot afresh, so its counts
// are shown again.
void APP_queue_service_started();

void OnShowUnsentMails(CQorMsrvDlgb& dlg);
void OnDeleteAllUnsent(CQorMsrvDlgb& dlg);
void OnDeleteUnsentFromUser(CQorMsrvDlgb& dlg);
void OnExportUnsentList(CQorMsrvDlgb& dlg);
void OnOpenEml(CQorMsrvDlgb& dlg, const std::string& given);
void OnDeleteEml(CQorMsrvDlgb& dlg, const std::string& given);

void APP_register_queue_views();

}  // namespace qor::console
