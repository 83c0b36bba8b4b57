#pragma once
// DataReader: the end of SMTP message data and the removal of dot-stuffing,
// as a byte-level state machine that resumes across reads.
//
// The reader is fed the bytes that follow the DATA command, in pieces of any
// size. It keeps the line state between calls, so the end marker
// CR LF "." CR LF is found wherever the pieces split it, and a ".." at the
// start of a line loses one dot even when the line starts a piece or is the
// first line of the message. The line that ends the data is a lone "."
// right after a CR LF (or as the first line: ".\r\n" alone is an empty
// message). Only CR LF ends a line; a bare LF or CR is data, and so is every
// other byte, NUL included. The one exception is a LF as the very first byte:
// it is the end of the DATA line, whose CR came at the end of the read that
// held the command (a bare LF is never sent as data), and is skipped.
//
// What it collects is the message content: the data with dot-stuffing
// removed, up to and including the CR LF in front of the end line (that CR
// LF ends the last line of the message), without the end line itself.
// take_piece() hands the collected bytes out in pieces.
//
// Size limit: once the content passes `max_size` bytes the
// reader stops collecting (it drops what it holds and keeps nothing more) but
// goes on looking for the end, so the rest of the message is read and
// discarded and the connection stays in step.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class DataReader {
public:
    // max_size <= 0: no limit.
    explicit DataReader(std::int64_t max_size = 0) : max_size_(max_size) {}

    // Takes bytes up to and including the end marker. Returns how many bytes
    // of `bytes` it took: all of them, or fewer when the message ended inside
    // them (the rest belongs to the next command). Takes nothing once
    // complete.
    std::size_t feed(std::string_view bytes);

    bool complete() const { return complete_; }
    // The content passed the limit (nothing more is collected).
    bool oversize() const;
    // Content bytes so far (also past the limit, where nothing was kept).
    std::int64_t size() const;
    // Bytes collected and not yet taken.
    std::size_t buffered() const { return buffer_.size(); }

    // The collected content not yet taken. Empty after oversize().
    std::string take_piece();
    // The same into `out`, whose old storage the reader collects into next
    // (two buffers take turns, so a long message is not reallocated).
    void take_piece(std::string& out)
    {
        out.clear();
        out.swap(buffer_);
    }
    // The collected bytes not yet taken.
    const std::string& peek() const { return buffer_; }

private:
    enum class State { data_start, line_start, dot, dot_cr, in_line, cr };

    void emit(const char* data, std::size_t size);
    void emit(char c) { emit(&c, 1); }

    std::int64_t max_size_ = 0;
    State state_ = State::data_start;  // the DATA line's CR (and mostly its LF) came just before
    bool complete_ = false;
    bool dropped_ = false;
    std::int64_t emitted_ = 0;  // content bytes produced, kept or not
    std::string buffer_;
};
