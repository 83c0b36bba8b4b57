#pragma once
// POP3 maildrop and authentication commands: STAT, LIST, RETR, DELE, RSET,
// UIDL, TOP, QUIT (mailbox/Pop3Maildrop.cpp) and APOP, AUTH, CAPA
// (mailbox/Pop3Auth.cpp). USER, PASS and STLS belong to the session engine;
// NOOP is answered by the dispatcher.
//
// The maildrop is the account's POP3/INBOX folder, mounted as "/INBOX" at
// login. The message numbers are those of the session message index
// (mailbox/MessageIndex.h), built by the first command that needs it and
// rebuilt only while it holds no message, so numbers stay fixed for the
// session. DELE only marks (cmap_pop3_deleted); QUIT of a logged-in session
// deletes the marked files; a connection that ends any other way deletes
// nothing.
//
// Message transfer (RETR, TOP): the stored file is sent byte for byte, with
// a "." put before every line that begins with "." (the first line too; a
// line begins at the start of the file and after every LF), and the answer
// ends with ".\r\n" after the file's final CR LF, or after an added CR LF
// when the file does not end with one. A session runs one command at a time,
// so a transfer is never cut into by the next command.

#include <cstdint>
#include <string>
#include <string_view>

// Installs the handlers of this family into the POP3 command table
// (idempotent) and tells the reaper the QUIT state of POP3 sessions. Called
// once at process entry, before the service starts.
void APP_register_pop3_handlers();

// Appends to `out` the multi-line form of a message: `content` dot-stuffed,
// the CR LF added when it does not end with one, and ".\r\n".
void APP_pop3_append_stuffed(std::string_view content, std::string& out);

// The part of a message that TOP sends for `lines` body lines: the header up
// to and including the first empty line, and of the body the first
// lines x 76 characters, extended to the end of the line they end in. A
// message without an empty line is all header and is returned whole.
std::string APP_pop3_top_text(std::string_view content, std::uint64_t lines);

// SASL texts shared by POP3 AUTH and IMAP AUTHENTICATE. A line is decoded
// (standard base64) only when it is shorter than 512 characters; the result
// is its bytes when there are more than two and fewer than 512, else "".
std::string APP_sasl_decode_line(const std::string& line);
// The PLAIN message "authzid NUL authcid NUL password" into user and
// password. The authorisation identity must be empty or the login name
// itself (acting for another account is not offered). false otherwise.
bool APP_sasl_split_plain(const std::string& decoded, std::string& user, std::string& password);
