// IMAP literals in a command's text: see ImapLiteral.h.
#include "message/ImapLiteral.h"

#include "core/Text.h"

// A "{" begins a candidate whatever came before it, so only the bytes after
// the last "{" of a piece can change the answer; and once the bytes at hand
// cannot end an announcement, none of the rest of the piece (which holds no
// "{") can make one.
void LiteralAnnouncement::Feed(std::string_view bytes)
{
    std::size_t i = 0;
    const std::size_t open = bytes.rfind('{');
    if (open != std::string_view::npos) {
        state_ = State::open;
        size_ = 0;
        non_sync_ = false;
        start_ = fed_ + open;
        i = open + 1;
    }
    for (; i < bytes.size() && state_ != State::none; ++i) Step(bytes[i]);
    fed_ += bytes.size();
}

void LiteralAnnouncement::Step(char c)
{
    constexpr std::size_t kMax = static_cast<std::size_t>(-1);
    const bool digit = c >= '0' && c <= '9';
    switch (state_) {
    case State::open:
    case State::digits:
        if (digit) {
            const std::size_t d = static_cast<std::size_t>(c - '0');
            size_ = size_ > (kMax - d) / 10 ? kMax : size_ * 10 + d;
            state_ = State::digits;
        } else if (state_ == State::digits && c == '+') {
            state_ = State::plus;
            non_sync_ = true;
        } else if (state_ == State::digits && c == '}') {
            state_ = State::closed;
        } else {
            state_ = State::none;
        }
        return;
    case State::plus:
        state_ = c == '}' ? State::closed : State::none;
        return;
    case State::closed:
        if (!UTL_str_is_space_a(c)) state_ = State::none;
        return;
    case State::none:
        return;
    }
}

bool UTL_imap_literal_at(std::string_view text, std::size_t pos, std::size_t& size, std::size_t& data)
{
    if (pos >= text.size() || text[pos] != '{') return false;
    const std::size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos || text.substr(end, 2) != "\r\n") return false;
    const LiteralAnnouncement a = LiteralAnnouncement::Of(text.substr(pos, end - pos));
    if (!a.announced() || a.start() != 0) return false;
    size = a.size();
    data = end + 2;
    return true;
}

// The text is lines that end with an announcement, each followed by CR LF
// and the literal's bytes, then the text after the last literal: walked so,
// a literal's bytes are never read as lines, whatever they hold.
std::size_t UTL_imap_after_literals(std::string_view text)
{
    std::size_t pos = 0;
    while (true) {
        const std::size_t end = text.find_first_of("\r\n", pos);
        if (end == std::string_view::npos || text.substr(end, 2) != "\r\n") return pos;
        const LiteralAnnouncement a = LiteralAnnouncement::Of(text.substr(pos, end - pos));
        const std::size_t data = end + 2;
        if (!a.announced() || a.size() > text.size() - data) return pos;
        pos = data + a.size();
    }
}

std::string UTL_imap_trim_command_text(std::string_view text)
{
    const std::size_t keep = UTL_imap_after_literals(text);
    std::size_t b = 0, e = text.size();
    while (b < keep && UTL_str_is_space_a(text[b])) ++b;
    if (b == keep)
        while (b < e && UTL_str_is_space_a(text[b])) ++b;
    while (e > keep && e > b && UTL_str_is_space_a(text[e - 1])) --e;
    return std::string(text.substr(b, e - b));
}
