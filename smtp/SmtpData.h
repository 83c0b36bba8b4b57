#pragma once
// SMTP message data: DATA on a worker that owns the socket, and the spooling
// of a message that the receive routine takes itself (smtp/SessionDataTake.cpp).
//
// The data pass through a DataReader (smtp/DataReader.h), which finds the end
// whatever the reads split, removes dot-stuffing and enforces the size
// limit, and go to the spool file in INCOMING in pieces of about 64 KiB with
// the Received line in front. What the client is told:
//   - "250 Ok, mail queued": the spool file is fsync'd and delivery placed
//     the message for every recipient (smtp/DeliverMessage.h);
//   - 451 when delivery could not place it (the spool file stays) or the
//     spool file could not be written (it is removed);
//   - "552 Mail DATA is too large": the content passed the limit; nothing
//     past the limit is written, the rest is read and thrown away up to the
//     end marker, the spool file is removed, the connection stays usable;
//   - "530 Invliad header by rfc822 standard detected": the spool writer
//     refused the first piece (no end of header and 8-bit bytes); the rest is
//     read and thrown away the same way.
// A body line is never taken as a command ("QUIT" included), and bytes after
// a NUL are kept.
#include <cstddef>
#include <memory>
#include <string>

#include "message/SpoolWriter.h"
#include "smtp/DataReader.h"

class AppCmdProcessor;

// Data are written to the spool file whenever this much is collected.
inline constexpr std::size_t kSpoolPieceSize = 64u * 1024u;

inline constexpr const char* kDataTooLargeReply = "552 Mail DATA is too large\r\n";
inline constexpr const char* kDataNotMailReply = "530 Invliad header by rfc822 standard detected\r\n";
inline constexpr const char* kDataWriteFailedReply = "451 Requested action aborted: local error in processing\r\n";

// One message of a session on its way into the spool file. Used by one
// thread at a time (the DATA worker, or the host thread for data the receive
// routine takes).
class SmtpSpooler {
public:
    explicit SmtpSpooler(AppCmdProcessor& session);

    // Feeds received bytes; returns how many it took (fewer than given when
    // the message ended inside them). Writes a piece whenever kSpoolPieceSize
    // bytes are collected.
    std::size_t Feed(std::string_view bytes);
    bool Complete() const { return reader_.complete(); }
    bool Oversize() const { return reader_.oversize(); }
    // The collected content (before the marker) contains the blank line that
    // ends a header block.
    bool HeaderComplete() const;
    std::int64_t Size() const { return reader_.size(); }

    // What became of a complete message.
    enum class Outcome { stored, oversize, not_mail, failed };
    // Writes the last piece and fsyncs the file (a transfer cut off after
    // its header is stored as far as it came). Sets n_data_size. Call once.
    Outcome Finish();

    // For the cut-off text: the last bytes received (at most 10).
    const std::string& LastBytes() const { return last_bytes_; }

private:
    void WritePiece(std::string& piece, bool last);
    std::string MakePrefix() const;

    AppCmdProcessor& s_;
    DataReader reader_;
    SpoolWriter writer_;
    std::string piece_;         // the piece going to the writer; its storage alternates with the reader's
    bool started_ = false;      // the first piece went to the writer
    bool refused_ = false;      // the writer refused the first piece
    bool failed_ = false;       // no spool name, or a write failed
    bool outputs_taken_ = false;
    bool header_seen_ = false;  // a piece written so far held the blank line
    std::string last_bytes_;
};

// Answers a complete message that was not stored (552, 530, 451): removes
// the spool file, writes the journal line or sends the size notices, resets
// the transaction. Returns the reply to send. The size notice goes to a
// local first recipient, and with `notify_sender` (the DATA worker) also to
// the sender when delivery notices are on and the session carries no spam
// mark or is trusted; the receive routine's path tells the recipient only.
std::string APP_smtp_refuse_data(AppCmdProcessor& session, SmtpSpooler::Outcome outcome,
                                 bool notify_sender = true);

// Thread body: delivers the message that the receive routine completed and
// answers the client (started by AppCmdProcessor::TakeSmtpMessageData).
void APP_SMTP_DELIVER_MAILS(std::shared_ptr<AppCmdProcessor> session);

// Installs the DATA row's handler and, for the service's start, the removal
// of stale spool files before the listeners open. Called once before the
// service starts.
void APP_register_data_handlers();

// Removes the spool files in the INCOMING folder: at the service's start no
// transfer owns one (they are left by a process that was killed in the
// middle of a transfer). Returns the number removed; a journal line tells it.
int APP_remove_stale_spool_files();
