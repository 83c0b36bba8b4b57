#pragma once
// Generated mail: delivery-status notices from the postmaster and automatic
// (out-of-office) replies of accounts, and the writer of their message files.
//
// Both senders take the same road:
//   1. the skip list: an address in cmap_undeliverable; an address holding
//      (case respected) "do-not-reply", "dontreply", "noreply", "postmaster",
//      "newsletter", "webmaster" or "no-reply"; an empty local part or
//      domain; the local part "qor_white_list";
//   2. an address literal "user@[1.2.3.4]" is answered as "user@1.2.3.4";
//   3. a local account: the message is stored in its INBOX (POP3 and IMAP
//      copies, each while that listener runs and the account allows it),
//      with a journal line and the console's sent counter;
//   4. another host: a queue entry in an OUTBOX slot (message file plus its
//      18-line control file), made visible control file first, message last,
//      so a queue worker never sees half an entry. Notices to one outside
//      address are queued at most three times per process run
//      (cmap_notice_count).
// Notices carry "Auto-Submitted: auto-generated", automatic replies
// "Auto-Submitted: auto-replied" (RFC 3834), so that other servers do not
// answer them; no automatic reply goes to a message that is itself
// automatic, bulk, list or junk mail, or that has no sender.
//
// Every routine here may run on any thread at once: the shared maps are
// locked, the counter is atomic. Nothing throws; a failure inside gives 0.

#include <atomic>
#include <string>
#include <string_view>

// Mail generated and stored or sent, shown on the console
// (IDH_R_SMTP_MAIL_SENT); routing and the queue worker count into it too.
extern std::atomic<int> i_mail_sent;

// A notice from the postmaster (s_conf_smtp_postmaster, no display name) to
// `recipient`. `subject` empty: "Notification of delivery status". 1 when the
// notice was stored locally or queued, 0 otherwise (skipped, the fourth
// notice to one outside address, no queue name, a failed write). A local
// copy that should have been stored (its listener runs, the account allows
// it) but was not gives 0, a "fail" journal line and no sent count; with no
// listener running nothing is stored and the result is 1.
int APP_send_delivery_notice(std::string recipient, std::string body, std::string subject);

// An automatic reply of the account `sender` (UTF-8 address) to `recipient`
// (the sender of the message being answered). `subject` empty: the default
// subject above. `answered_message`: the path of the message being answered
// (its header block is read); when that message carries "Auto-Submitted"
// other than "no", or "Precedence: bulk", "list" or "junk", no reply is sent.
// An empty recipient (an empty reverse path) is never answered. 1 when the
// reply was stored locally or queued, 0 otherwise.
int APP_send_auto_reply(std::string sender, std::string recipient, std::string body,
                        std::string subject, const std::string& answered_message = {});

// Kinds of generated message (the Auto-Submitted value they carry).
inline constexpr int kNoticeKindNotice = 0;     // "auto-generated"
inline constexpr int kNoticeKindAutoReply = 1;  // "auto-replied"

// Writes a generated message file at `path` (whole-file write, fsync'd):
//   Return-Path: <sender>       (only with `local_copy`: the copy is stored
//                                in a local mailbox, the final delivery)
//   Message-ID: <id>            (only when message_id is not empty)
//   From: "name" <address>      (or From: <address> without a name;
//                                double quotes are removed from the name)
//   To: <recipient>
//   Subject: <subject>          (written as given: pass the header form)
//   Date: <RFC 2822 local time> (left out when the date cannot be made)
//   Auto-Submitted: auto-generated | auto-replied
//   MIME-Version, Content-Type text/plain format=flowed utf-8, 8bit
//   <empty line><body as written>
// The body is stored as given, its line ends made CR LF (a lone CR or LF
// becomes CR LF); dots are stuffed only on the wire.
// Returns the number of bytes of the message text, also when the write
// itself failed (`error` says so); 0 with `error` "From or To is empty." when
// the sender or recipient address is empty, or on an internal failure.
int UTL_email_write_notice_file(std::string sender_name, std::string sender_address,
                                std::string recipient_address, std::string subject,
                                std::string body, std::string message_id, std::string* error,
                                const std::string& path, int kind = kNoticeKindNotice, bool local_copy = false);

namespace qor {

// 1 when generated mail is never sent to `recipient` (the skip list above;
// case respected), else 0.
int notice_recipient_skipped(std::string_view recipient);

// The Subject header value of generated mail: the default subject for an
// empty one; a subject with a byte of 0x80 or above becomes UTF-8 base64
// encoded words of at most 75 characters each, folded with CR LF SP, when
// its base64 text stays below `limit` bytes (1,024 for automatic replies,
// 512 for notices), otherwise it is used unencoded.
std::string notice_subject_header(const std::string& subject, std::size_t limit);

// The unencoded subject (the default one for an empty subject).
std::string notice_subject_plain(const std::string& subject);

// 1 when a message with this header block must not be answered
// automatically: an "Auto-Submitted" header other than "no", or a
// "Precedence" of "bulk", "list" or "junk" (any case). Header lines may be
// folded; reading stops at the first empty line.
int message_is_automatic(std::string_view header_block);

}  // namespace qor
