#pragma once
// The spool writer: stores message data as it arrives, chunk by chunk, into one
// file (the SMTP spool file in INCOMING, or the new message file of an IMAP
// APPEND).
//
// The first chunk is not copied as it stands. In front of it goes the
// receiver's trace text (the prefix); its header block is rewritten line by
// line (spam tag in the Subject, the charset labels CP936/CP950 renamed to
// gb2312/big5, raw 8-bit Subject, From, To and Reply-To held back and
// re-encoded, the delayed-sending fields taken out) and fields of the server's
// own are added ("X-QOR-NON-RFC822-HEADER-CHARSET", "To", "Apparently-To",
// "Apparently-From" and "From" at the top; the held-back fields, "Date" and
// "X-QOR-SPAM" at the end). Everything after the header block is stored byte
// for byte.
//
// A header block that does not end inside the first chunk is held in memory
// (up to UTL_SPOOL_MAX_HEADER_BYTES) until its blank line arrives, so the
// added blank line never lands inside a header. One SpoolWriter therefore
// belongs to one message: the caller keeps it from the first chunk to
// UTL_email_finish_spool_data, which writes a header still held, fsyncs and
// closes the file. Nothing may be acknowledged to the client before that
// call has returned 1.
//
// Not thread-safe: one writer is used by one thread at a time.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Longest header block held back while waiting for its blank line; a longer
// one is written as it stands, with the blank line added after it.
inline constexpr std::size_t UTL_SPOOL_MAX_HEADER_BYTES = 1024 * 1024;

// What the writer reads of the receiving session.
struct SpoolSessionFields {
    int object_tag = 0;      // 168 while the session is live
    int trusted_client = 0;  // 1: the client's address was on the WHITE list at accept
};

// Inputs and outputs of the header rewrite. Optional members that the caller
// leaves empty are neither read nor written; an output is asked for by
// engaging it (e.g. `io.subject.emplace()`) before the first chunk, and is
// filled when the header block is written (SpoolWriter::header_written()).
struct SpoolHeaderIo {
    // In.
    std::string subject_tag;                    // spam tag for the Subject; empty for none
    std::optional<std::string> sender;          // reverse path, for Apparently-From / From
    std::optional<std::string> recipient;       // first accepted recipient, for Apparently-To / To
    std::optional<SpoolSessionFields> session;  // for the 8-bit Subject exemption

    // In and out.
    std::optional<int> spam_code;         // set to 1 for a raw 8-bit Subject
    std::optional<std::string> tag_text;  // "Spam-Non-RFC822-Header " appended then

    // Out.
    std::optional<std::string> subject;             // the decoded Subject
    std::optional<std::string> dkim_header;         // a DKIM-Signature field with its folded
                                                    // lines, CR LF after each; empty when none
    std::optional<std::string> non_rfc822_charset;  // the charset written into
                                                    // "X-QOR-NON-RFC822-HEADER-CHARSET", or empty
    std::optional<std::string> not_before;          // value of "X-QOR-NOT-SEND-BEFORE"
    std::optional<std::string> not_after;           // value of "X-QOR-NOT-SEND-AFTER"
};

class SpoolWriter {
public:
    SpoolHeaderIo io;

    SpoolWriter() = default;
    SpoolWriter(const SpoolWriter&) = delete;
    SpoolWriter& operator=(const SpoolWriter&) = delete;
    // A header block still held is written (not fsync'd) and the file closed.
    ~SpoolWriter();

    // True once the header block (and with it the outputs of `io`) is written.
    bool header_written() const { return phase_ == Phase::body; }
    // True once the file could not be opened or a write to it failed (a full
    // disk, an I/O error): a 0 from the writer was then no refusal of the
    // content.
    bool io_failed() const { return io_failed_; }

private:
    enum class Phase { start, header, body };

    friend int UTL_email_write_spool_data(const std::string& prefix, std::string_view chunk,
                                          const std::string& path, int adjustment,
                                          SpoolWriter& writer);
    friend int UTL_email_finish_spool_data(SpoolWriter& writer);

    bool open(const std::string& path);
    bool write_all(std::string_view data);
    bool emit_header(std::size_t header_len, std::size_t body_from, int adjustment);
    void close_fd();

    int fd_ = -1;
    std::string path_;
    Phase phase_ = Phase::start;
    bool io_failed_ = false;
    std::string prefix_;   // the first call's prefix (its first line names the date)
    std::string pending_;  // header block received so far, while it is held
};

// Stores one chunk. `adjustment` is added to the number of bytes stored from
// the chunk: 0, or -5 for the chunk that ends with the end-of-data sequence
// CR LF "." CR LF; a call with a negative adjustment is the last one, and a
// header block still held is then written as it stands.
//  - The first call writes `prefix` (empty for APPEND) and the rewritten
//    header; later calls pass the same writer and an empty prefix and are
//    appended as they are.
//  - The file is created when missing and never truncated; a writer that
//    finds the file not empty at its first call appends the chunk unchanged.
// 1 when the chunk was stored (or is held as part of the header block).
// 0 for an empty chunk, a file that cannot be opened or written, a sender or
// recipient holding CR, LF or NUL, and a first chunk without a blank line that
// holds a byte of 0x80 or more (not a mail message; the prefix has been
// written, the caller deletes the file).
int UTL_email_write_spool_data(const std::string& prefix, std::string_view chunk,
                               const std::string& path, int adjustment, SpoolWriter& writer);

// Writes a header block still held (all of it header, the blank line added),
// fsyncs and closes the file. 1 when everything written through this writer
// is on disk; 0 when a write or the fsync failed or nothing was opened.
int UTL_email_finish_spool_data(SpoolWriter& writer);

// Encodes the display name of an address-field value (UTF-8, in and out):
// when the value has text before its first "<" and text after it, the name
// (trimmed, one pair of surrounding double quotes removed) becomes one UTF-8
// base64 encoded word and the value reads "\"" word "\" <" rest. 1 when the
// value was rewritten; 0 (value unchanged) for no "<", an empty name or rest,
// or a name over 256 bytes.
int UTL_email_encode_display_name(std::string* value);
