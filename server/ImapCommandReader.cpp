// The IMAP command reader: see ImapCommandReader.h.
#include "server/ImapCommandReader.h"

#include "core/Text.h"

#include <algorithm>
#include <cstddef>

namespace {

// Outside keep mode only the end of the text after a literal matters (the
// announcement it may close with): this much of it is kept.
constexpr std::size_t kTailKept = 64;

} // namespace

// Works on the end of the line: "A1 LOGIN {5+}" gives "5+" between the last brace pair, the plus
// is taken off, and the result is 5 with non_sync true. A line without a closing brace, an empty
// number or a character that is not a digit gives 0, which callers read as no literal.
std::size_t ImapCommandReader::Announced(std::string_view line, bool* non_sync)
{
    *non_sync = false;
    const std::string kept = UTL_str_trim_a(line);
    line = kept;
    if (line.empty() || line.back() != '}') return 0;
    const std::size_t open = line.rfind('{');
    if (open == std::string_view::npos) return 0;
    std::string_view num = line.substr(open + 1, line.size() - open - 2);
    bool plus = false;
    if (!num.empty() && num.back() == '+') {
        plus = true;
        num.remove_suffix(1);
    }
    if (num.empty()) return 0;
    constexpr std::size_t kMax = static_cast<std::size_t>(-1);
    std::size_t value = 0;
    for (char c : num) {
        if (c < '0' || c > '9') return 0;
        const std::size_t digit = static_cast<std::size_t>(c - '0');
        // Tests before multiplying, so the value cannot wrap round to a small size; once at the
        // maximum it stays there.
        value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
    }
    *non_sync = plus && value > 0;
    return value;
}

// The line must not be a view into text(): Reset replaces that string before the line is copied.
void ImapCommandReader::Begin(std::string_view line)
{
    Reset();
    text_.assign(line);
    text_ += "\r\n";
    need_ = Announced(line, &non_sync_);
    phase_ = need_ > 0 ? Phase::announced : Phase::idle;
}

void ImapCommandReader::Keep()
{
    if (phase_ != Phase::announced) return;
    phase_ = Phase::literal;
    // Counted at the decision, not at the announcement, so literals() still gives the earlier ones
    // while the session decides.
    ++literals_;
}

void ImapCommandReader::Stream()
{
    if (phase_ != Phase::announced) return;
    mode_ = Mode::stream;
    streamed_ = true;
    phase_ = Phase::literal;
    ++literals_;
}

void ImapCommandReader::Skip()
{
    if (phase_ != Phase::announced) return;
    mode_ = Mode::skip;
    if (non_sync_) {
        phase_ = Phase::literal;
        ++literals_;
    } else {
        phase_ = Phase::idle;  // not awaited: the client waits for an invitation
    }
}

// Alternates between literal bytes, counted down in need_, and the line after them, read up to LF.
// With need_ 5, a read of "hel" leaves 2; the next, "lo" with CR LF, ends the literal and then the
// command.
ImapCommandReader::Event ImapCommandReader::Feed(std::string& in, std::string* out)
{
    std::size_t pos = 0;
    Event event = Event::more;
    while (pos < in.size() && event == Event::more) {
        if (phase_ == Phase::literal) {
            const std::size_t take = std::min(need_, in.size() - pos);
            if (mode_ == Mode::keep) {
                text_.append(in, pos, take);
            } else if (mode_ == Mode::stream && out != nullptr) {
                out->append(in, pos, take);
            }
            need_ -= take;
            pos += take;
            if (need_ == 0) {
                phase_ = Phase::rest;
                rest_.clear();
            }
            continue;
        }
        if (phase_ != Phase::rest) break;  // a decision is due, or nothing is read
        const std::size_t lf = in.find('\n', pos);
        const std::size_t stop = lf == std::string::npos ? in.size() : lf + 1;
        const std::string_view piece(in.data() + pos, stop - pos);
        pos = stop;
        if (mode_ == Mode::keep && text_.size() + piece.size() >= limit_) {
            // Too long to run: the rest of the command is skipped.
            mode_ = Mode::skip;
            too_long_ = true;
        }
        if (mode_ == Mode::keep) text_.append(piece);
        if (mode_ == Mode::stream && !UTL_str_trim_a(piece).empty()) extra_ = true;
        // Gathered in each mode, so a command that turns to skipping in mid-line still shows the
        // literal its line announces.
        rest_.append(piece);
        // At 140 bytes, for example, the first 76 go and the last 64 stay.
        if (mode_ != Mode::keep && rest_.size() > 2 * kTailKept) rest_.erase(0, rest_.size() - kTailKept);
        if (lf != std::string::npos) EndOfRest(&event);
    }
    // Bytes after the event stay in the buffer for whoever reads next.
    in.erase(0, pos);
    return event;
}

void ImapCommandReader::EndOfRest(Event* event)
{
    bool ns = false;
    const std::size_t size = Announced(rest_, &ns);
    rest_.clear();
    if (size == 0) {
        phase_ = Phase::idle;
        *event = Event::complete;
        return;
    }
    need_ = size;
    non_sync_ = ns;
    phase_ = Phase::announced;
    if (mode_ == Mode::skip) {
        Skip();
        // A non-synchronising literal leaves the phase at literal and the event at more, so Feed's
        // loop goes on to drop its bytes.
        if (phase_ == Phase::idle) *event = Event::complete;
        return;
    }
    *event = Event::announced;
}
