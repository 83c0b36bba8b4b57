// IMAP FETCH and UID FETCH: one untagged FETCH line per message of the set,
// built from the session's index and the message file, sent in blocks of
// about 2 MiB, then "OK FETCH ok".
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/AppState.h"
#include "core/FileSystem.h"
#include "core/TextFile.h"
#include "core/Text.h"
#include "core/Trace.h"
#include "core/Validators.h"
#include "mailbox/ImapCommands.h"
#include "mailbox/ImapMessageCommands.h"
#include "mailbox/MessageIndex.h"
#include "message/Headers.h"
#include "message/ImapArgs.h"
#include "message/ImapFetchViews.h"
#include "message/ImapLiteral.h"
#include "message/ImapSequence.h"
#include "message/MailDate.h"
#include "platform/CaseFold.h"

namespace {

constexpr std::size_t kSendBlock = 2097152;  // output sent once it grows past this

struct Quit {};

// A whole message at least this large is sent by BODY[], BODY.PEEK[] and
// RFC822 straight from its file in pieces, never held in memory whole.
constexpr std::int64_t kStreamFrom = 262144;
constexpr std::size_t kStreamPiece = 65536;

// The answer's name of a FETCH item that asks for the whole message, or
// nullptr for any other item.
const char* whole_message_item(std::string_view item)
{
    if (qor::ascii_iequal(item, "BODY[]") || qor::ascii_iequal(item, "BODY.PEEK[]")) return "BODY[]";
    if (qor::ascii_iequal(item, "RFC822")) return "RFC822";
    return nullptr;
}

// The message file opened for streaming: the same bytes the in-memory path
// would give (a message whose header cannot be read gives none, the length
// is capped as the reader caps it). False leaves the in-memory path to it.
struct StreamedMessage {
    int fd = -1;
    std::int64_t length = 0;
    ~StreamedMessage()
    {
        if (fd >= 0) ::close(fd);
    }
    bool open(const std::string& path)
    {
        std::string header;
        if (UTL_email_read_header(path, &header, nullptr) <= 0 || header.empty()) return false;
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
        const std::int64_t cap =
            2 * static_cast<std::int64_t>(static_cast<std::uint32_t>(i_conf_smtp_maxmailsize.load()));
        length = std::min<std::int64_t>(st.st_size, cap);
        return length >= kStreamFrom;
    }
};

// The texts of one message, read once and shared by its items.
struct MessageTexts {
    std::string path;
    bool loaded = false;
    std::string header, whole;
    bool parsed = false;
    EmailHeaders headers;

    void load()
    {
        if (loaded) return;
        loaded = true;
        if (!UTL_email_read_message(path, &header, &whole)) {
            header.clear();
            whole.clear();
        }
    }

    // The message's bytes already in hand, split as load() splits the file.
    void take(std::string bytes)
    {
        loaded = true;
        UTL_email_split_message(std::move(bytes), &header, &whole);
    }
};

// Message files a FETCH answered on the host thread has already read whole
// (from the page cache, while judging it light), in the order it answers
// them: the answer takes their bytes from here instead of opening and
// reading each file again. Only for the command under way on this thread.
struct ReadAhead {
    std::string path;
    std::string bytes;
};
thread_local std::vector<ReadAhead>* t_read_ahead = nullptr;
thread_local std::size_t t_read_ahead_next = 0;

// The bytes read ahead for `path` (moved out), or nullopt.
std::optional<std::string> take_read_ahead(const std::string& path)
{
    if (t_read_ahead == nullptr) return std::nullopt;
    std::vector<ReadAhead>& files = *t_read_ahead;
    for (std::size_t k = 0; k < files.size(); ++k) {
        ReadAhead& r = files[(t_read_ahead_next + k) % files.size()];
        if (r.path == path && !r.path.empty()) {
            t_read_ahead_next = (t_read_ahead_next + k + 1) % files.size();
            r.path.clear();
            return std::move(r.bytes);
        }
    }
    return std::nullopt;
}

// A FETCH request taken apart: the set, the items (macros expanded, UID
// added for UID FETCH) and what the items need.
struct FetchRequest {
    std::string set_text;
    std::vector<std::string> items;
    bool wants_flags = false;  // FLAGS asked for
    bool marks = false;        // an item that sets \Seen
    bool needs_file = false;   // an item read from the message file
};

// False for a request that is not well formed (answered BAD).
bool parse_fetch_request(const std::string& args, int uid_mode, FetchRequest& r)
{
    std::string items_text;
    UTL_str_split_first_raw_a(" ", UTL_imap_trim_command_text(args), r.set_text, items_text);
    r.set_text = UTL_str_trim_a(r.set_text);
    items_text = UTL_imap_trim_command_text(items_text);
    if (r.set_text.empty() || items_text.empty()) return false;

    // Macros, whatever their case.
    if (qor::ascii_iequal(items_text, "ALL"))
        items_text = "(FLAGS INTERNALDATE RFC822.SIZE ENVELOPE)";
    else if (qor::ascii_iequal(items_text, "FAST"))
        items_text = "(FLAGS INTERNALDATE RFC822.SIZE)";
    else if (qor::ascii_iequal(items_text, "FULL"))
        items_text = "(FLAGS INTERNALDATE RFC822.SIZE ENVELOPE BODY)";

    int has_uid = 0;
    if (UTL_imap_split_list(items_text, r.items, nullptr, &has_uid) != 1 || r.items.empty() ||
        !std::all_of(r.items.begin(), r.items.end(), APP_imap_fetch_item_known))
        return false;
    if (uid_mode && !has_uid) r.items.emplace_back("UID");

    for (const std::string& item : r.items) {
        if (qor::ascii_iequal(item, "FLAGS")) r.wants_flags = true;
        if (!qor::ascii_iequal(item, "FLAGS") && !qor::ascii_iequal(item, "UID") &&
            !qor::ascii_iequal(item, "INTERNALDATE") && !qor::ascii_iequal(item, "RFC822.SIZE"))
            r.needs_file = true;
        if (qor::ascii_iequal(item, "RFC822") || qor::ascii_iequal(item, "RFC822.TEXT") ||
            qor::ascii_istarts_with(item, "BODY["))
            r.marks = true;
    }
    return true;
}

}  // namespace

std::string APP_imap_internal_date(const AppCmdProcessor::MessageIndexEntry& entry)
{
    if (!entry.internal_date.empty()) return entry.internal_date;
    struct stat st {};
    if (::stat(entry.path.c_str(), &st) != 0) return std::string();
    const auto since_epoch = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    const FileTime when = UTL_time_filetime_from(
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch)));
    std::string text;
    if (!UTL_email_format_date(&when, &text)) return std::string();
    return text;
}

std::string APP_imap_date_time(std::string_view date)
{
    // Fields: [day-name ","] day month year time zone.
    std::vector<std::string> words;
    std::string word;
    for (char c : date) {
        if (c == ' ' || c == '\t' || c == ',') {
            if (!word.empty()) words.push_back(std::move(word));
            word.clear();
            if (c == ',') words.clear();  // what came before was the day name
        } else {
            word += c;
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    if (words.size() != 5) return std::string();
    const std::string& day = words[0];
    const std::string& time_text = words[3];
    const std::string& zone = words[4];
    const bool digits_ok = UTL_str_is_digits_a(day) && day.size() <= 2 && UTL_str_is_digits_a(words[2]) &&
                           words[2].size() == 4 && words[1].size() == 3;
    const bool time_ok = time_text.size() == 8 && time_text[2] == ':' && time_text[5] == ':';
    const bool zone_ok = zone.size() == 5 && (zone[0] == '+' || zone[0] == '-') &&
                         UTL_str_is_digits_a(std::string_view(zone).substr(1));
    if (!digits_ok || !time_ok || !zone_ok) return std::string();
    return (day.size() == 1 ? "0" + day : day) + "-" + words[1] + "-" + words[2] + " " + time_text + " " + zone;
}

void APP_imap_recount_flags(AppCmdProcessor::SessionMessageIndex& index) { APP_count_message_flags(index); }

bool APP_imap_mark_seen(AppCmdProcessor::MessageIndexEntry& entry, MessageFileFinder& finder, bool* others_changed)
{
    if (entry.flags.size() < 8) return false;
    bool seen_now = false;
    auto seen = [&seen_now](const std::string& current) {
        std::string flags = current;
        if (flags.size() < 8) return flags;
        flags[3] = 'S';
        seen_now = flags != current;
        return flags;
    };
    return APP_change_message_flags(entry, finder, seen, others_changed) == 1 && seen_now;
}

namespace {

// The change counter at the end of a folder time text ("...-<changes>").
bool change_counter(const std::string& time_text, std::uint64_t& value)
{
    const std::size_t dash = time_text.rfind('-');
    if (dash == std::string::npos || dash + 1 >= time_text.size()) return false;
    value = 0;
    for (std::size_t i = dash + 1; i < time_text.size(); ++i) {
        if (time_text[i] < '0' || time_text[i] > '9') return false;
        value = value * 10 + static_cast<std::uint64_t>(time_text[i] - '0');
    }
    return true;
}

}  // namespace

void APP_imap_begin_own_changes(const AppCmdProcessor& session, ImapOwnChanges& changes)
{
    changes = ImapOwnChanges{};
    if (session.a_selected_paths.empty()) return;
    changes.folder = session.a_selected_paths.front();
    changes.before = APP_folder_time_text(changes.folder);
}

void APP_imap_end_own_changes(AppCmdProcessor& session, const ImapOwnChanges& changes, std::uint64_t count)
{
    if (count == 0 || changes.folder.empty() || changes.before.empty()) return;
    if (session.a_selected_paths.empty() || session.a_selected_paths.front() != changes.folder) return;
    if (changes.before != session.s_folder_seen_time || session.i_rescan_wanted.load() != 0) return;
    const std::string after = APP_folder_time_text(changes.folder);
    std::uint64_t b = 0, a = 0;
    if (!change_counter(changes.before, b) || !change_counter(after, a) || a - b != count) return;
    session.s_folder_seen_time = after;
}

void APP_imap_take_recent(AppCmdProcessor& session)
{
    // New mail is recent in the first session that sees it.
    if (session.i_read_only != 0 || session.i_read_only_view != 0 || session.i_archive_view == 1) return;
    ImapOwnChanges own;
    APP_imap_begin_own_changes(session, own);
    const std::int32_t taken = APP_take_recent_messages(session.MessageIndex);
    APP_imap_end_own_changes(session, own, static_cast<std::uint64_t>(taken));
}

bool APP_imap_index_current(const AppCmdProcessor& session, std::string* now)
{
    if (session.a_selected_paths.size() != 1 || session.s_folder_seen_time.empty() ||
        session.i_rescan_wanted.load() != 0)
        return false;
    std::string time_text = APP_folder_time_text(session.a_selected_paths.front());
    if (time_text != session.s_folder_seen_time) return false;
    if (now) *now = std::move(time_text);
    return true;
}

int AppCmdProcessor::IMAP_FETCH(const std::string& tag, const std::string& args, int uid_mode)
{
    if (i_conf_debug_level.load() > 0) {
        std::string line = "<IMAP_FETCH> INIT";
        UTL_log_write_trace(&line, 0, s_client_ip, i_session_id);
    }
    try {
        FetchRequest request;
        if (!parse_fetch_request(args, uid_mode, request)) {
            SendDirectMsgThread(tag + " BAD FETCH error: can't fetch the data\r\n");
            return 0;
        }
        const std::string& set_text = request.set_text;
        const std::vector<std::string>& items = request.items;
        const bool wants_flags = request.wants_flags, marks = request.marks, needs_file = request.needs_file;
        const bool may_mark = marks && i_read_only == 0 && i_archive_view != 1 && i_read_only_view == 0;

        std::lock_guard<std::recursive_mutex> g(cs_message_index);
        IMAP_ZZZZ_rescan_if_changed();

        SequenceSet numbers;
        const std::int64_t highest = uid_mode ? static_cast<std::int64_t>(MessageIndex.highest_uid)
                                              : static_cast<std::int64_t>(MessageIndex.message_count);
        const int expanded = UTL_imap_expand_sequence_set(set_text, &numbers, highest, nullptr);

        // Changes made behind the session's back (new messages, flags set by
        // others) come first.
        std::string out;
        out.swap(s_change_lines);
        std::uint64_t own_changes = 0;
        ImapOwnChanges own;
        if (may_mark) APP_imap_begin_own_changes(*this, own);
        MessageFileFinder finder;
        bool expunge_issued = false, unreadable = false;
        auto answer = [&](std::uint64_t number) -> bool {
            if (IsStopping(2)) throw Quit{};
            const std::int32_t seq = uid_mode ? MessageIndex.find_uid(number)
                                              : (number <= static_cast<std::uint64_t>(MessageIndex.message_count)
                                                     ? static_cast<std::int32_t>(number)
                                                     : 0);
            MessageIndexEntry* e = seq > 0 ? MessageIndex.at(seq) : nullptr;
            if (e == nullptr || e->name_lower.empty()) return true;  // no such message, or one reported gone
            MessageFlagsWatch watch(MessageIndex, seq);  // \Seen set here, or flags another session set

            // The file stays open for the whole line, found by UID when
            // another session renamed it; a message that is gone gets no line.
            PinnedMessage pin;
            bool others_changed = false;
            // Bytes the host step read a moment ago, under the same locks:
            // the message is there, its file need not be pinned.
            std::optional<std::string> ahead = needs_file ? take_read_ahead(e->path) : std::nullopt;
            if (needs_file && !ahead) {
                const int pinned = APP_pin_message_file(*e, finder, pin, &others_changed);
                if (pinned != 1) {
                    (pinned == 0 ? expunge_issued : unreadable) = true;
                    return true;
                }
            }
            bool seen_now = false;
            if (may_mark) {
                seen_now = APP_imap_mark_seen(*e, finder, &others_changed);
                if (seen_now) ++own_changes;
            }
            MessageTexts texts;
            texts.path = pin.pinned() ? pin.path() : e->path;
            if (ahead) texts.take(std::move(*ahead));
            std::string response;
            bool line_begun = false;  // "* n FETCH (" and a streamed literal already sent
            for (const std::string& item : items) {
                if (const char* whole_name = whole_message_item(item);
                    whole_name != nullptr && e->size >= kStreamFrom) {
                    StreamedMessage streamed;
                    if (streamed.open(e->path)) {
                        if (!line_begun) {
                            if (!response.empty() && response[0] == ' ') response.erase(0, 1);
                            out += "* " + std::to_string(seq) + " FETCH (" + response;
                            if (!response.empty()) out += " ";
                        } else {
                            out += response + " ";
                        }
                        response.clear();
                        out += std::string(whole_name) + " {" + std::to_string(streamed.length) + "}\r\n";
                        if (SendBulkMsg(out) < 0) throw Quit{};
                        out.clear();
                        // Exactly the announced bytes, or the connection ends:
                        // a short literal would break every line after it.
                        std::string piece;
                        std::int64_t left = streamed.length;
                        while (left > 0) {
                            if (IsStopping(2)) throw Quit{};
                            piece.resize(static_cast<std::size_t>(std::min<std::int64_t>(left, kStreamPiece)));
                            const ssize_t n = ::read(streamed.fd, piece.data(), piece.size());
                            if (n < 0 && errno == EINTR) continue;
                            if (n <= 0) throw Quit{};
                            if (SendBulkData(piece.data(), n) < 0) throw Quit{};
                            left -= n;
                        }
                        line_begun = true;
                        continue;
                    }
                }
                if (qor::ascii_iequal(item, "UID")) {
                    response += " " + item + " " + std::to_string(e->uid);
                } else if (qor::ascii_iequal(item, "FLAGS")) {
                    response += " FLAGS (" + APP_imap_flag_list(APP_message_session_flags(*e)) + ")";
                } else if (qor::ascii_iequal(item, "INTERNALDATE")) {
                    const std::string date = APP_imap_date_time(APP_imap_internal_date(*e));
                    if (date.empty()) continue;
                    response += " INTERNALDATE \"" + date + "\"";
                } else if (qor::ascii_iequal(item, "RFC822.SIZE")) {
                    response += " RFC822.SIZE " + (e->size_text.empty() ? std::to_string(e->size) : e->size_text);
                } else if (qor::ascii_iequal(item, "RFC822")) {
                    texts.load();
                    UTL_imap_append_fetch_literal(texts.whole, &response, "RFC822", 0, 0, 0);
                } else if (qor::ascii_iequal(item, "RFC822.HEADER")) {
                    texts.load();
                    if (texts.header.empty())
                        response += " RFC822.HEADER \"\"";
                    else
                        UTL_imap_append_fetch_literal(texts.header, &response, "RFC822.HEADER", 0, 0, 0);
                } else if (qor::ascii_iequal(item, "RFC822.TEXT")) {
                    texts.load();
                    const std::string_view body = std::string_view(texts.whole).substr(
                        std::min(texts.header.size(), texts.whole.size()));
                    UTL_imap_append_fetch_literal(body, &response, "RFC822.TEXT", 0, 0, 0);
                } else if (qor::ascii_iequal(item, "ENVELOPE")) {
                    texts.load();
                    std::string envelope;
                    if (texts.header.empty() || !UTL_imap_build_envelope(texts.header, &envelope, 1, i_utf8_mode))
                        envelope = " ENVELOPE (NIL NIL NIL NIL NIL NIL NIL NIL NIL NIL)";
                    response += envelope;
                } else if (qor::ascii_iequal(item, "BODY") || qor::ascii_iequal(item, "BODYSTRUCTURE")) {
                    texts.load();
                    if (!texts.parsed) {
                        UTL_email_parse_email_headers(texts.header, &texts.headers, i_utf8_mode);
                        texts.parsed = true;
                    }
                    const bool extended = qor::ascii_iequal(item, "BODYSTRUCTURE");
                    std::string structure;
                    if (UTL_imap_build_bodystructure(&texts.headers, texts.whole, &structure, extended ? 1 : 0,
                                                     i_utf8_mode) == 1)
                        response += (extended ? " BODYSTRUCTURE " : " BODY ") + UTL_str_trim_a(structure);
                } else if (qor::ascii_istarts_with(item, "BODY[") || qor::ascii_istarts_with(item, "BODY.PEEK[")) {
                    texts.load();
                    APP_imap_fetch_section(item, texts.whole, response, nullptr);
                }
                // Anything else adds nothing.
            }
            // \Seen set by this FETCH, and flags another session changed,
            // are told with the message's line.
            if ((seen_now || others_changed) && !wants_flags)
                response += " FLAGS (" + APP_imap_flag_list(APP_message_session_flags(*e)) + ")";
            // Only the blank before the first item goes: a literal at the end
            // keeps its last bytes.
            if (line_begun) {
                out += response + ")\r\n";
            } else {
                if (!response.empty() && response[0] == ' ') response.erase(0, 1);
                out += "* " + std::to_string(seq) + " FETCH (" + response + ")\r\n";
            }
            if (out.size() > kSendBlock) {
                if (SendBulkMsg(out) < 0) throw Quit{};
                out.clear();
            }
            return true;
        };
        if (expanded == 1) numbers.for_each(answer);
        APP_imap_end_own_changes(*this, own, own_changes);

        if (expunge_issued)
            out += tag + " NO [EXPUNGEISSUED] FETCH error: some messages were expunged by another session\r\n";
        else if (unreadable)
            out += tag + " NO FETCH error: some messages could not be read\r\n";
        else
            out += tag + " OK FETCH ok\r\n";
        if (!IsStopping(2)) SendBulkMsg(out);
    } catch (const Quit&) {
        // The connection ends or the service stops: no completion.
    } catch (...) {
        WriteCrashReport("AppCmdProcessor::IMAP_FETCH()");
        if (!IsStopping(2)) SendDirectMsgThread(tag + " NO FETCH failed\r\n");
    }
    return 0;
}

namespace {

// The most a FETCH answered on the host thread may read of message files,
// and the most messages it may answer: more goes to a worker.
constexpr std::int64_t kHostFetchBytes = 256 * 1024;
constexpr std::uint64_t kHostFetchMessages = 256;

// Reads the whole file into `bytes` when all of it is in the page cache (a
// read that would not wait for the disk: RWF_NOWAIT) and it holds at most
// `limit` bytes; else false. O_NONBLOCK: should the name have become a
// FIFO, the open must not wait for a writer.
bool read_cached(const std::string& path, std::int64_t limit, std::string& bytes)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) return false;
    struct stat st {};
    bool whole = false;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && st.st_size <= limit) {
        // One byte more than the size: a file that grew meanwhile is not whole.
        bytes.resize(static_cast<std::size_t>(st.st_size) + 1);
        iovec iov{bytes.data(), bytes.size()};
        whole = ::preadv2(fd, &iov, 1, 0, RWF_NOWAIT) == st.st_size;
        bytes.resize(static_cast<std::size_t>(st.st_size));
    }
    ::close(fd);
    return whole;
}

}  // namespace

bool APP_imap_command_args(const SessionCommand& cmd, const char* word, std::string& args, int& uid_mode)
{
    args = UTL_imap_trim_command_text(cmd.arguments);
    uid_mode = 0;
    if (qor::ascii_iequal(cmd.command, word)) return true;
    if (!qor::ascii_iequal(cmd.command, "UID")) return false;
    std::string first, rest;
    UTL_str_split_first_raw_a(" ", args, first, rest);
    if (!qor::ascii_iequal(UTL_str_trim_a(first), word)) return false;
    args = UTL_imap_trim_command_text(rest);
    uid_mode = 1;
    return true;
}

bool APP_imap_hold_idle_session(AppCmdProcessor& s, std::unique_lock<std::recursive_mutex>& exec,
                                std::unique_lock<std::recursive_mutex>& index, std::string& now)
{
    exec = std::unique_lock<std::recursive_mutex>(s.cs_imap_exec, std::try_to_lock);
    if (!exec.owns_lock()) return false;
    index = std::unique_lock<std::recursive_mutex>(s.cs_message_index, std::try_to_lock);
    if (index.owns_lock() && APP_imap_index_current(s, &now)) return true;
    if (index.owns_lock()) index.unlock();
    exec.unlock();
    return false;
}

void APP_imap_dispatch_held(AppCmdProcessor& s, const SessionCommand& cmd, std::string now)
{
    s.s_folder_time_now = std::move(now);
    s.DispatchCommand(cmd);
    s.s_folder_time_now.clear();
}

int APP_imap_fetch_on_host(AppCmdProcessor& s, const SessionCommand& cmd)
{
    int uid_mode = 0;
    std::string args;
    if (!APP_imap_command_args(cmd, "FETCH", args, uid_mode)) return 0;
    FetchRequest request;
    if (!parse_fetch_request(args, uid_mode, request)) return 0;  // the worker answers BAD
    std::unique_lock<std::recursive_mutex> exec, index;
    std::string now;
    if (!APP_imap_hold_idle_session(s, exec, index, now)) return 0;

    AppCmdProcessor::SessionMessageIndex& mi = s.MessageIndex;
    SequenceSet numbers;
    const std::int64_t highest =
        uid_mode ? static_cast<std::int64_t>(mi.highest_uid) : static_cast<std::int64_t>(mi.message_count);
    if (UTL_imap_expand_sequence_set(request.set_text, &numbers, highest, nullptr) != 1 ||
        numbers.count() > kHostFetchMessages)
        return 0;
    // \Seen still to set means a rename per message: that goes to a worker.
    const bool may_mark =
        request.marks && s.i_read_only == 0 && s.i_archive_view != 1 && s.i_read_only_view == 0;
    std::int64_t bytes = 0;
    std::vector<ReadAhead> files;
    const bool light = numbers.for_each([&](std::uint64_t number) {
        const std::int32_t seq = uid_mode ? mi.find_uid(number)
                                          : (number <= static_cast<std::uint64_t>(mi.message_count)
                                                 ? static_cast<std::int32_t>(number)
                                                 : 0);
        const AppCmdProcessor::MessageIndexEntry* e = seq > 0 ? mi.at(seq) : nullptr;
        if (e == nullptr || e->name_lower.empty()) return true;
        if (may_mark && (e->flags.size() < 8 || e->flags[3] != 'S')) return false;
        if (!request.needs_file) return true;
        ReadAhead file{e->path, std::string()};
        if (!read_cached(file.path, kHostFetchBytes - bytes, file.bytes)) return false;
        bytes += static_cast<std::int64_t>(file.bytes.size());
        files.push_back(std::move(file));
        return true;
    });
    if (!light) return 0;
    struct ReadAheadScope {
        explicit ReadAheadScope(std::vector<ReadAhead>& files)
        {
            t_read_ahead = files.empty() ? nullptr : &files;
            t_read_ahead_next = 0;
        }
        ~ReadAheadScope() { t_read_ahead = nullptr; }
    } scope(files);
    APP_imap_dispatch_held(s, cmd, std::move(now));
    return 1;
}
