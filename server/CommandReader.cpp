// The command reader: see CommandReader.h.
#include "server/CommandReader.h"

#include "core/Text.h"
#include "platform/CaseFold.h"

#include <algorithm>
#include <cstddef>

namespace {

// Of a refused command its start is kept, for the tag of the reply.
constexpr std::size_t kHeadKept = 128;

} // namespace

// Replaces the whole object with a fresh one. The constructor takes only the two limits, so the
// literal switch is carried over by hand; any further setting needs the same.
void CommandReader::Reset()
{
    const bool literals = literals_on_;
    *this = CommandReader(command_limit_, literal_limit_);
    literals_on_ = literals;
}

// Streamed is tested before the skip mode because a streamed command that announces another
// literal ends in skip mode and must still report its message. The answer holds until Feed begins
// the next command.
CommandReader::Outcome CommandReader::outcome() const
{
    if (too_long_) return Outcome::too_long;
    if (streamed_) return Outcome::appended;
    if (mode_ == Mode::skip) return Outcome::answered;
    return Outcome::run;
}

// Stops at the first event and erases only what it consumed: "a NOOP\r\nb NOOP\r\n" gives complete
// and leaves "b NOOP\r\n" for the next call. While a decision is pending it consumes nothing until
// Stream or Skip is called.
CommandReader::Event CommandReader::Feed(std::string& in, std::string* out)
{
    cr_at_end_ = false;
    std::size_t pos = 0;
    Event event = Event::more;
    while (pos < in.size() && event == Event::more && phase_ != Phase::decision) {
        if (phase_ == Phase::literal) {
            // Literal bytes are taken by count and not searched for line ends. In skip mode they
            // are dropped but still counted, so they are not read as commands.
            const std::size_t take = std::min(need_, in.size() - pos);
            if (mode_ == Mode::keep) {
                text_.append(in, pos, take);
            } else if (mode_ == Mode::stream && out != nullptr) {
                out->append(in, pos, take);
            }
            need_ -= take;
            pos += take;
            if (need_ == 0) {
                phase_ = Phase::line;  // the rest of the line
                line_start_ = text_.size();
            }
            continue;
        }
        if (phase_ == Phase::idle) {
            Reset();  // a command begins
            phase_ = Phase::line;
        }
        const std::size_t stop = in.find_first_of("\r\n", pos);
        const std::size_t end = stop == std::string::npos ? in.size() : stop;
        AddToLine(std::string_view(in).substr(pos, end - pos));
        pos = end;
        if (stop == std::string::npos) break;
        ++pos;
        if (in[stop] == '\r') {
            // A CR that is the last byte ends the line at once; the flag records that its LF, if
            // any, has not been seen.
            if (pos == in.size()) cr_at_end_ = true;
            else if (in[pos] == '\n') ++pos;
        }
        event = EndOfLine();
    }
    in.erase(0, pos);
    return event;
}

void CommandReader::AddToLine(std::string_view piece)
{
    // Fed in every mode, because a refused line can still announce a literal that has to be
    // followed.
    announcement_.Feed(piece);
    if (mode_ == Mode::keep) {
        // The first test keeps the unsigned subtraction from wrapping: the line end added before a
        // message literal can push the text past the limit.
        if (text_.size() <= command_limit_ && piece.size() <= command_limit_ - text_.size()) {
            text_.append(piece);
            return;
        }
        // Past the limit: followed to its end, never run.
        if (text_.size() < kHeadKept) text_.append(piece.substr(0, kHeadKept - text_.size()));
        Refuse();
    }
    if (mode_ == Mode::stream && !UTL_str_trim_a(piece).empty()) extra_ = true;
}

void CommandReader::Refuse()
{
    too_long_ = true;
    mode_ = Mode::skip;
    if (text_.size() > kHeadKept) text_.resize(kHeadKept);
}

// APPEND's message: a literal of an APPEND command other than its mailbox
// (a literal right after the word).
bool CommandReader::IsMessage() const
{
    // With "a APPEND INBOX {310}" the arguments start with the mailbox, so the literal is the
    // message. With "a APPEND {5}" and no literal taken yet, it is the mailbox name and stays in
    // the text; the next literal is then the message.
    std::string_view t(text_);
    std::size_t b = 0;
    while (b < t.size() && UTL_str_is_space_a(t[b])) ++b;
    const std::size_t tag_end = t.find(' ', b);
    if (tag_end == std::string_view::npos) return false;
    std::size_t word_end = t.find(' ', tag_end + 1);
    if (word_end == std::string_view::npos) word_end = t.size();
    if (!qor::ascii_iequal(t.substr(tag_end + 1, word_end - tag_end - 1), "APPEND")) return false;
    const std::string args = UTL_str_trim_a(t.substr(word_end));
    return !(literals_ == 0 && !args.empty() && args.front() == '{');
}

CommandReader::Event CommandReader::EndOfLine()
{
    const bool announced = literals_on_ && announcement_.announced();
    const std::size_t size = announcement_.size();
    const bool ns = announcement_.non_sync();
    announcement_.Reset();
    if (!announced) {
        phase_ = Phase::idle;
        return Event::complete;
    }
    need_ = size;
    non_sync_ = ns;
    if (mode_ == Mode::stream) {
        // A literal after the message: the command is refused at its end.
        extra_ = true;
        mode_ = Mode::skip;
    }
    if (mode_ == Mode::skip) return SkipLiteral();
    const bool message = IsMessage();
    text_ += "\r\n";
    if (message) {
        phase_ = Phase::decision;
        return Event::message;
    }
    // Decided from the announced size, before any byte of the literal is read: with a limit of
    // 1000 and 990 bytes of text, a literal of 20 is refused. The middle test protects the
    // subtraction.
    if (size > literal_limit_ || text_.size() > command_limit_ || size > command_limit_ - text_.size()) {
        Refuse();
        return SkipLiteral();
    }
    TakeLiteral();
    // A non-synchronizing literal is sent without waiting, so only the other kind needs an
    // invitation.
    return non_sync_ ? Event::more : Event::invite;
}

CommandReader::Event CommandReader::SkipLiteral()
{
    if (!non_sync_) {
        // Not awaited: the client waits for an invitation it never gets.
        phase_ = Phase::idle;
        return Event::complete;
    }
    // These bytes come without an invitation, so they must be counted off before the command can
    // end.
    TakeLiteral();
    return Event::more;
}

void CommandReader::TakeLiteral()
{
    ++literals_;
    // A literal of size 0 has no bytes to wait for and goes straight on to the rest of the line.
    phase_ = need_ > 0 ? Phase::literal : Phase::line;
    line_start_ = text_.size();
}

void CommandReader::Stream()
{
    if (phase_ != Phase::decision) return;
    mode_ = Mode::stream;
    streamed_ = true;
    TakeLiteral();
}

void CommandReader::Skip()
{
    if (phase_ != Phase::decision) return;
    mode_ = Mode::skip;
    // The event is dropped here. For a synchronizing literal the command is already over and Feed
    // will not report it complete; otherwise completion follows once the literal and the rest of
    // the line have passed.
    SkipLiteral();
}
