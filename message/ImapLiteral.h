#pragma once
// IMAP literals in a command's text: the one rule that says whether a line
// announces a literal and of what size, and the readers built on it. The
// command reader decides with it where a command ends; every argument
// reader finds a literal's size and bytes with it, so that a size the
// reader took is never refused, or read otherwise, by an argument reader.
//
// The command reader places a literal in the command's text as the line that
// announces it, CR LF, and exactly its bytes; the text after the bytes goes
// on with the rest of the line (which may announce the next literal). A
// literal's bytes are its value as they came: no trim of the command or of
// its arguments reaches into them.

#include <cstddef>
#include <string>
#include <string_view>

// Whether a line ends with a literal's announcement: "{", one or more
// digits, "+" for the non-synchronising form, "}", then only white space
// (blanks, tabs, VT, FF: what trimming a line drops). Fed the line's bytes
// in any pieces, it answers the same as fed the line whole, in constant
// memory: the digits are counted whatever their number (leading zeros
// included), a size too large to count being the largest there is (nothing
// the client sends after it can be told apart from its bytes).
class LiteralAnnouncement {
public:
    void Feed(std::string_view bytes);
    void Reset() { *this = LiteralAnnouncement(); }
    // The bytes fed so far end with an announcement.
    bool announced() const { return state_ == State::closed; }
    std::size_t size() const { return size_; }
    bool non_sync() const { return non_sync_; }
    // Where its "{" stands, counted from the first byte fed.
    std::size_t start() const { return start_; }

    // The announcement `line` ends with, fed whole.
    static LiteralAnnouncement Of(std::string_view line)
    {
        LiteralAnnouncement a;
        a.Feed(line);
        return a;
    }

private:
    enum class State : unsigned char { none, open, digits, plus, closed };
    State state_ = State::none;
    std::size_t size_ = 0;
    bool non_sync_ = false;
    std::size_t start_ = 0;
    std::size_t fed_ = 0;
    void Step(char c);
};

// Whether a literal begins at text[pos] as the command reader places one:
// its announcement is the rest of the line (LiteralAnnouncement: "{n}" or
// "{n+}", n any number of digits, then only white space) and CR LF follows
// it. On true, `size` is the announced size and `data` where its bytes
// begin; whether that many bytes follow is for the caller to check.
bool UTL_imap_literal_at(std::string_view text, std::size_t pos, std::size_t& size, std::size_t& data);

// Where the text after the last literal of a command's text (or of a piece
// of it that begins on its first line, such as its arguments) begins: 0
// without a literal. A literal whose bytes are not all in the text (APPEND's
// message, which the reader streams elsewhere) leaves the line that
// announced it to the text after.
std::size_t UTL_imap_after_literals(std::string_view text);

// The text without white space at its start and at its end, the end's trim
// stopping at the bytes of the last literal: what trimming an IMAP command
// or its arguments may take.
std::string UTL_imap_trim_command_text(std::string_view text);
