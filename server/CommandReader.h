// Where a command ends, and whether it may run: every byte of a session's
// command stream goes through this reader.
//
// A line ends at CR LF, at a lone LF or at a lone CR (a CR that ends the
// bytes at hand ends its line; an LF that comes next belongs to it, which
// the caller tells the next read: cr_at_end). In SMTP and POP3, and in an
// IMAP SASL exchange, a command is its line. In IMAP a command is its line,
// each literal the line announces ("{n}", or the non-synchronising "{n+}",
// n 0 or more), the rest of the line after the literal, which may announce
// the next literal, and so on until a line ends without one. The reader
// keeps that state across reads: whatever the reads, it stops at the same
// places.
//
// Whether a line announces a literal is decided by one rule for every line
// (LiteralAnnouncement, message/ImapLiteral.h, which the argument readers
// use too), fed its bytes as they come: a line kept whole and a line past
// the command limit, however long and however read, announce the same
// literal when they end the same way.
//
// Every limit is decided here. A command (its lines with their line ends
// and its literals, without its last line end) larger than the command
// limit is refused: a line past it is followed to its end, never kept, and
// the literal it announces skipped too; a literal that would take the
// command past the limit, or is larger than the literal limit, is refused at
// its announcement. A refused command is
// skipped to its end and never runs; a refused synchronising literal, which
// the client waits to be invited for, is not awaited: the command ends with
// the line that announced it. APPEND's message is the one literal whose
// size the reader leaves to the command (Stream or Skip): it is streamed out
// as it comes, never held.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "message/ImapLiteral.h"

class CommandReader {
public:
    enum class Event {
        more,      // every byte taken; the command goes on in the next read
        invite,    // a synchronising literal is taken: the client waits for "+"
        message,   // APPEND's message was announced: Stream it, or Skip the command
        complete,  // the command ended (its last line end was taken): see outcome()
    };
    enum class Outcome {
        run,       // text() is the command to run
        appended,  // APPEND's message was streamed out (extra(): more followed it)
        answered,  // refused by the command itself (Skip), which answered it
        too_long,  // refused for its size: text() holds its start (for the tag)
    };

    // `command_limit`: the largest command; `literal_limit`: the largest
    // literal other than APPEND's message.
    CommandReader(std::size_t command_limit, std::size_t literal_limit)
        : command_limit_(command_limit), literal_limit_(literal_limit) {}

    // Whether lines announce literals (IMAP outside a SASL exchange); read
    // when a command begins.
    void set_literals(bool on) { literals_on_ = on; }
    // Takes bytes off the front of `in` up to the next event. The bytes of a
    // streamed message are appended to `out`.
    Event Feed(std::string& in, std::string* out);
    // The decision on APPEND's message (Event::message).
    void Stream();
    void Skip();  // the command is over at once when the message is synchronising
    // Something of a command is held (its start, a literal, or the rest).
    bool active() const { return phase_ != Phase::idle; }
    // Nothing past a command's first line is held (no literal has begun).
    bool on_first_line() const { return phase_ == Phase::idle || (phase_ == Phase::line && literals_ == 0); }
    // The last Feed ended a line with the CR that ended its bytes.
    bool cr_at_end() const { return cr_at_end_; }
    Outcome outcome() const;
    // The command without its last line end (run); its start otherwise.
    const std::string& text() const { return text_; }
    // The literal announced last: its size and form; how many came before.
    std::size_t need() const { return need_; }
    bool non_sync() const { return non_sync_; }
    int literals() const { return literals_; }
    bool extra() const { return extra_; }
    // Forgets the command (the connection starts afresh).
    void Reset();

private:
    enum class Phase { idle, line, literal, decision };
    enum class Mode { keep, stream, skip };
    std::size_t command_limit_;
    std::size_t literal_limit_;
    bool literals_on_ = false;
    Phase phase_ = Phase::idle;
    Mode mode_ = Mode::keep;
    std::string text_;       // keep mode: the command so far; else its start
    std::size_t line_start_ = 0;  // keep mode: where the current line begins in text_
    LiteralAnnouncement announcement_;  // of the current line (or the rest after a literal)
    std::size_t need_ = 0;
    bool non_sync_ = false;
    int literals_ = 0;
    bool streamed_ = false;
    bool extra_ = false;
    bool too_long_ = false;
    bool cr_at_end_ = false;
    void AddToLine(std::string_view piece);
    void Refuse();
    bool IsMessage() const;
    Event EndOfLine();
    Event SkipLiteral();
    void TakeLiteral();
};
