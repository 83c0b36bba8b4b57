#pragma once
// Three tools of the account editor that make files and messages for the
// account being edited: its TLS client certificate (info.p12 in its home
// folder, signed by the console's own certificate authority) and the mail
// that carries it, the global contact list mail, and the password reminder.
//
// The editor's handlers (CUserEditor::OnCertificateButton,
// OnSendContactList, OnSendPassword) read the page's fields first and call
// the APP_editor_* routines below with them and the account name field.
#include "config/AccountRecord.h"

#include <string>
#include <utility>
#include <vector>

namespace qor::console {

// The account's address: name, "@" and DOMAIN (SMTP_PRIMARY_DOMAIN when
// empty).
std::string APP_account_mail_address(const AccountRecord& fields, const std::string& name);

// "%04d%02d%02d%02d%02d%02d%04d.msg" of the current UTC time.
std::string APP_account_mail_message_id();

// Base64 of `bytes` with CRLF after every 76 characters; false when nothing
// was given or the text would take 65536 characters or more.
bool APP_cert_base64_lines(const std::string& bytes, std::string* out);

// The %AUTHDETAIL% text of an AUTHENTICATEWITH value ("" when none).
std::string APP_cert_auth_detail(const std::string& authenticate_with);

// The certificate mail. `date` empty leaves out the Date line.
std::string APP_cert_mail_text(const AccountRecord& fields, const std::string& recipient,
                               const std::string& message_id, const std::string& date,
                               const std::string& cert_base64);

// The contact-list mail for the account with `fields` and `recipient`, from
// the listed accounts (account key, record path) in that order; `listed`
// gets the number of contacts.
std::string APP_contact_list_mail_text(const AccountRecord& fields, const std::string& recipient,
                                       const std::string& message_id, const std::string& date,
                                       const std::vector<std::pair<std::string, std::string>>& accounts,
                                       int* listed);

// Stores a message in the account's INBOX: the POP3 copy when a POP3
// listener runs, the IMAP copy when an IMAP listener runs (as the console
// last learned). 1 stored; 0 the delivery routine refused (no account);
// -1 nothing written (no listener runs, or a write failed).
int APP_store_account_mail(const std::string& name, const std::string& domain, const std::string& text);

// The certificate button: `action` is CREATE, DELETE, SEND or OPEN (any
// case). May change fields["CERTIFICATESERIALNO"]; returns 1 when the
// editor must push the fields into the page, else 0.
int APP_editor_certificate_button(AccountRecord& fields, const std::string& name, const std::string& action);

// The contact-list mail to the account (dialogs included), from the listed
// accounts (cmap_gui_accounts: account key, record path).
int APP_editor_send_contact_list(const AccountRecord& fields, const std::string& name,
                                 const std::vector<std::pair<std::string, std::string>>& accounts);

// The password reminder to PASSWORD_RECOVERY_EMAIL; `password` the clear
// password the page shows.
int APP_editor_send_password(const AccountRecord& fields, const std::string& name, const std::string& password);

}  // namespace qor::console
