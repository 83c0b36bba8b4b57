// Where an IMAP command ends, once its line announced a literal.
//
// A command is its line, each literal the line announces ("{n}" or the
// non-synchronising "{n+}"), the rest of the line after the literal, which
// may announce the next literal, and so on until a line ends without one.
// The reader keeps that state across reads: whatever the reads, it stops at
// the same places. At each announcement the session decides what becomes of
// the literal (kept in the command text, streamed out as a message, or
// refused); a refused command is skipped through the same reader to its end,
// so the bytes of a literal are never taken for a command, and a refused
// synchronising literal, which the client waits to be invited for, is not
// awaited: the command ends with the line that announced it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

class ImapCommandReader {
public:
    // The size of the literal announced at the end of `line` (trimmed), 0
    // when none or a size that is not positive. A size too large to count
    // is the largest there is: nothing the client sends after it can be told
    // apart from its bytes.
    static std::size_t Announced(std::string_view line, bool* non_sync);

    enum class Mode {
        keep,    // the literals join the command text, which runs at the end
        stream,  // the (first) literal is a message: its bytes go out as they come
        skip,    // refused: everything up to the command's end is dropped
    };
    enum class Event {
        more,       // every byte taken; the command goes on in the next read
        announced,  // a literal was announced: Keep, Stream or Skip it
        complete,   // the command ended (its line end was taken)
    };

    bool active() const { return phase_ != Phase::idle; }
    Mode mode() const { return mode_; }
    // Begins a command whose first line (trimmed, without its line end)
    // announces a literal: the reader waits for the decision on it.
    void Begin(std::string_view line);
    // The decision on the literal just announced.
    void Keep();
    void Stream();
    void Skip();  // a synchronising literal: the command is complete at once
    // (A message followed by another literal is refused: Skip after Stream.)
    // Takes bytes off the front of `in` up to the next event. In stream
    // mode the literal's bytes are appended to `out`.
    Event Feed(std::string& in, std::string* out);
    // The literal just announced: its size and form; how many came before.
    std::size_t need() const { return need_; }
    bool non_sync() const { return non_sync_; }
    int literals() const { return literals_; }
    // The command text so far (keep mode: with its literals; its first line
    // in the other modes), ending at the last announcement or line end.
    const std::string& text() const { return text_; }
    // A message was streamed out (Stream), and whether something other than
    // the line end followed it (the command is then refused).
    bool streamed() const { return streamed_; }
    bool extra() const { return extra_; }
    // Keep mode grown past `limit`: the reader skipped the rest of it.
    bool too_long() const { return too_long_; }
    // Forgets the command (the connection starts afresh).
    void Reset() { *this = ImapCommandReader(limit_); }

    explicit ImapCommandReader(std::size_t limit) : limit_(limit) {}

private:
    enum class Phase { idle, announced, literal, rest };
    std::size_t limit_;
    Phase phase_ = Phase::idle;
    Mode mode_ = Mode::keep;
    std::string text_;
    std::string rest_;  // the line after the last literal (its tail in skip mode)
    std::size_t need_ = 0;
    bool non_sync_ = false;
    int literals_ = 0;
    bool streamed_ = false;
    bool extra_ = false;
    bool too_long_ = false;
    void EndOfRest(Event* event);
};
