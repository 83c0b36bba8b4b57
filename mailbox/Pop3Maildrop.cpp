// POP3 transaction commands: STAT, LIST, RETR, DELE, RSET, UIDL, TOP, QUIT,
// and the registration of the POP3 handler family.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <thread>

#include "core/AppState.h"
#include "core/FileSystem.h"
#include "core/Journal.h"
#include "core/Text.h"
#include "core/TextFile.h"
#include "core/Trace.h"
#include "core/Validators.h"
#include "mailbox/MessageIndex.h"
#include "mailbox/Pop3Commands.h"
#include "mailbox/Pop3Drop.h"
#include "server/AppCmdProcessor.h"
#include "server/Authentication.h"
#include "server/SessionReaper.h"

namespace {

constexpr const char* kErrMarked = "-ERR message has been marked as DELETED\r\n";
constexpr const char* kErrInvalid = "-ERR invalid message number\r\n";
constexpr const char* kErrNoMatch = "-ERR message number does not match any mail\r\n";
constexpr const char* kErrIo = "-ERR I/O error or message has been deleted by other connections\r\n";
constexpr const char* kErrParameters = "-ERR incorrect parameters\r\n";

// The session's maildrop index: taken at login (or by the first command
// that needs it, should the login not have taken it) and kept for the whole
// session, an empty one included, so message numbers never change and mail
// delivered meanwhile waits for the next session. Null when the session is
// stopping: the command then ends without a reply.
std::shared_ptr<const Pop3Drop> ensure_index(AppCmdProcessor& s)
{
    std::shared_ptr<const Pop3Drop> drop;
    {
        std::lock_guard<std::recursive_mutex> g(s.cs_message_index);
        drop = s.p_pop3_drop;
    }
    if (!drop) {
        drop = APP_pop3_drop(s);
        std::lock_guard<std::recursive_mutex> g(s.cs_message_index);
        s.p_pop3_drop = drop;
    }
    if (s.IsStopping(2) != 0) return nullptr;
    return drop;
}

// The value of a digits-only text as a message number; 0 when it is not one
// or too large to be one.
std::int32_t digits_value(const std::string& text)
{
    if (!UTL_str_is_digits_a(text)) return 0;
    std::int64_t v = 0;
    for (char c : text) {
        v = v * 10 + (c - '0');
        if (v > std::numeric_limits<std::int32_t>::max()) return 0;
    }
    return static_cast<std::int32_t>(v);
}

// The most a RETR or TOP reads of a message: twice the maximum message size.
std::size_t read_limit(const AppCmdProcessor& s)
{
    std::int64_t max = s.n_max_message_size > 0 ? s.n_max_message_size : 20971520;
    return static_cast<std::size_t>(2 * max);
}

std::string uid_validity(const AppCmdProcessor& s)
{
    auto it = s.cmap_account.find("UIDVALIDITY");
    return it == s.cmap_account.end() ? std::string() : it->second;
}

struct RetrFlag {
    std::atomic<int>& flag;
    explicit RetrFlag(std::atomic<int>& f) : flag(f) { flag = 1; }
    ~RetrFlag() { flag = 0; }
};

// LIST and UIDL: without an argument the "+OK" listing of every message not
// marked deleted, with one the message's own line. `value_of` gives the text
// after the message number (empty: the message is not listed). The single
// line echoes the argument as typed when `echo_argument`, else the number.
void send_message_listing(AppCmdProcessor& s, const Pop3Drop& drop, const std::string& arg, bool echo_argument,
                          const std::function<std::string(const Pop3Drop::Message&)>& value_of)
{
    if (arg.empty()) {
        std::string reply = "+OK\r\n";
        for (std::int32_t n = 1; n <= drop.count(); ++n) {
            const std::string key = std::to_string(n);
            if (s.cmap_pop3_deleted.count(key)) continue;
            const Pop3Drop::Message* e = drop.at(n);
            const std::string value = e == nullptr ? std::string() : value_of(*e);
            if (!value.empty()) reply += key + " " + value + "\r\n";
        }
        reply += ".\r\n";
        s.SendDirectMsgThread(reply);
        return;
    }
    const std::int32_t n = digits_value(arg);
    if (n > 0) {
        const std::string key = std::to_string(n);
        if (s.cmap_pop3_deleted.count(key)) {
            s.SendDirectMsgThread(kErrMarked);
            return;
        }
        const Pop3Drop::Message* e = drop.at(n);
        const std::string value = e == nullptr ? std::string() : value_of(*e);
        if (!value.empty()) {
            s.SendDirectMsgThread("+OK " + (echo_argument ? arg : key) + " " + value + "\r\n");
            return;
        }
    }
    s.SendDirectMsgThread(kErrInvalid);
}

// The multi-line form of a message, made piece by piece: every line that
// begins with "." gets a second one (a line begins at the start of the text
// and after every LF), and finish() ends the text with CR LF (unless it ends
// so already) and ".".
class DotStuffer {
public:
    void add(std::string_view data, std::string& out)
    {
        if (data.empty()) return;
        std::size_t start = 0;
        if (line_start_ && data[0] == '.') out.push_back('.');
        for (std::size_t lf = data.find('\n'); lf != std::string_view::npos && lf + 1 < data.size();
             lf = data.find('\n', lf + 1)) {
            if (data[lf + 1] != '.') continue;
            out.append(data.substr(start, lf + 1 - start));
            out.push_back('.');
            start = lf + 1;
        }
        out.append(data.substr(start));
        before_last_ = data.size() >= 2 ? data[data.size() - 2] : last_;
        last_ = data.back();
        line_start_ = last_ == '\n';
    }
    void finish(std::string& out) const
    {
        if (!(before_last_ == '\r' && last_ == '\n')) out.append("\r\n");
        out.append(".\r\n");
    }

private:
    bool line_start_ = true;
    char last_ = 0;
    char before_last_ = 0;
};

struct FdCloser {
    int fd;
    ~FdCloser()
    {
        if (fd >= 0) ::close(fd);
    }
};

// RETR on a worker: "+OK", the file in pieces, stuffed, and the end. At most
// `limit` bytes of the file are sent. The piece after the current one is
// read before the current one is sent, so the end of the answer leaves with
// the last piece (a small write of its own would wait for the client's
// delayed acknowledgement). A file that cannot be read (or is empty) is
// refused before anything is sent.
void send_stuffed_file(AppCmdProcessor& s, const std::string& path, std::size_t limit)
{
    constexpr std::size_t kPiece = 65536;
    const FdCloser file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    std::size_t taken = 0;
    // Raw buffers: a piece is read over what the last one left, never cleared.
    std::unique_ptr<char[]> buffers[2] = {std::make_unique_for_overwrite<char[]>(kPiece),
                                          std::make_unique_for_overwrite<char[]>(kPiece)};
    auto read_piece = [&](char* into) -> std::size_t {
        const std::size_t want = std::min(kPiece, limit - taken);
        if (want == 0) return 0;
        ssize_t got;
        do {
            got = ::read(file.fd, into, want);
        } while (got < 0 && errno == EINTR);
        if (got <= 0) return 0;
        taken += static_cast<std::size_t>(got);
        return static_cast<std::size_t>(got);
    };
    std::size_t length = file.fd < 0 ? 0 : read_piece(buffers[0].get());
    if (length == 0) {
        s.SendDirectMsgThread(kErrIo);
        return;
    }
    ++s.n_retr_count;
    std::string out = "+OK\r\n";
    out.reserve(kPiece + kPiece / 16 + 16);
    DotStuffer stuffer;
    for (int current = 0;; current ^= 1) {
        stuffer.add(std::string_view(buffers[current].get(), length), out);
        length = read_piece(buffers[current ^ 1].get());
        if (length == 0) stuffer.finish(out);
        if (s.IsStopping(2) || s.SendBulkData(out.data(), static_cast<std::int64_t>(out.size())) < 0 || length == 0)
            break;
        out.clear();
    }
}

// The most a message served on the host thread may hold: larger ones, and
// any whose bytes are not all in the page cache, go to a worker.
constexpr std::int64_t kHostMessageMax = 128 * 1024;

// RETR on the host thread, for a small message whose bytes are cached. The
// maildrop index must be built already (nothing is listed here), and the
// session's locks free. The listing looked at every file of the index, so
// its open finds the inode in memory; the read is RWF_NOWAIT, which fails
// rather than wait for the disk. 0 (nothing sent) hands the command to the
// worker.
int retr_on_host_body(AppCmdProcessor& s, const SessionCommand& cmd)
{
    std::unique_lock<std::mutex> transfer(s.cs_retr, std::try_to_lock);
    if (!transfer.owns_lock()) return 0;
    std::string path;
    {
        std::unique_lock<std::recursive_mutex> g(s.cs_message_index, std::try_to_lock);
        if (!g.owns_lock()) return 0;
        const std::shared_ptr<const Pop3Drop> drop = s.p_pop3_drop;
        if (!drop || drop->count() == 0) return 0;
        if (s.cmap_pop3_deleted.count(cmd.arguments)) {
            s.SendDirectMsgThread(kErrMarked);
            return 1;
        }
        const Pop3Drop::Message* e = drop->at(APP_pop3_number(*drop, cmd.arguments));
        if (e == nullptr) {
            s.SendDirectMsgThread(kErrNoMatch);
            return 1;
        }
        if (drop->size(*e) > kHostMessageMax) return 0;
        path = drop->path(*e);
    }
    RetrFlag running(s.i_retr_running);
    // O_NONBLOCK: should the name have become a FIFO, the open must not wait
    // for a writer (the file-type test below then hands it on).
    const FdCloser file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    if (file.fd < 0) {
        if (errno != ENOENT && errno != ENOTDIR) return 0;
        s.SendDirectMsgThread(kErrIo);  // removed since the listing
        return 1;
    }
    struct stat st {};
    if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 || st.st_size > kHostMessageMax ||
        static_cast<std::size_t>(st.st_size) > read_limit(s))
        return 0;
    // The host thread's own buffer: one command runs there at a time.
    static thread_local std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(kHostMessageMax);
    iovec iov{buffer.get(), static_cast<std::size_t>(st.st_size)};
    const ssize_t got = ::preadv2(file.fd, &iov, 1, 0, RWF_NOWAIT);
    if (got != st.st_size) return 0;  // not all cached (or an error): the worker reads it
    ++s.n_retr_count;
    std::string out;
    out.reserve(static_cast<std::size_t>(got) + static_cast<std::size_t>(got) / 16 + 16);
    out.append("+OK\r\n");
    DotStuffer stuffer;
    stuffer.add(std::string_view(buffer.get(), static_cast<std::size_t>(got)), out);
    stuffer.finish(out);
    if (!s.IsStopping(2)) s.SendBulkData(out.data(), static_cast<std::int64_t>(out.size()));
    return 1;
}

int retr_on_host(AppCmdProcessor& s, const SessionCommand& cmd)
{
    try {
        return retr_on_host_body(s, cmd);
    } catch (...) {
        s.WriteCrashReport("AppCmdProcessor::POP_RETR");
        s.SendDirectMsgThread(kErrNoMatch);
    }
    return 1;
}

// STAT, LIST and UIDL on the host thread once the maildrop index is built:
// they read only memory then.
template <int (AppCmdProcessor::*Command)(const std::string&)>
int indexed_on_host(AppCmdProcessor& s, const SessionCommand& cmd)
{
    {
        std::unique_lock<std::recursive_mutex> g(s.cs_message_index, std::try_to_lock);
        if (!g.owns_lock() || !s.p_pop3_drop) return 0;
    }
    (s.*Command)(cmd.arguments);
    return 1;
}

} // namespace

// ---- message text ----------------------------------------------------------

void APP_pop3_append_stuffed(std::string_view content, std::string& out)
{
    out.reserve(out.size() + content.size() + content.size() / 16 + 5);
    DotStuffer stuffer;
    stuffer.add(content, out);
    stuffer.finish(out);
}

std::string APP_pop3_top_text(std::string_view content, std::uint64_t lines)
{
    const std::size_t blank = content.find("\r\n\r\n");
    if (blank == std::string_view::npos) return std::string(content);
    const std::size_t body_at = blank + 4;
    std::string out(content.substr(0, body_at));
    std::string_view body = content.substr(body_at);
    const std::uint64_t limit = lines > std::numeric_limits<std::uint64_t>::max() / 76 ? std::numeric_limits<std::uint64_t>::max()
                                                                                       : lines * 76;
    if (body.size() > limit) {
        const std::size_t at = static_cast<std::size_t>(limit);
        const std::size_t eol = body.find("\r\n", at);
        out.append(body.substr(0, eol == std::string_view::npos ? at : eol));
        out.append("\r\n");
    } else {
        out.append(body);
    }
    return out;
}

// ---- the commands ------------------------------------------------------------

int AppCmdProcessor::POP_STAT(const std::string& arg)
{
    (void)arg;
    try {
        auto drop = ensure_index(*this);
        if (!drop) return 0;
        std::lock_guard<std::recursive_mutex> g(cs_message_index);
        unsigned long count = 0;
        std::int64_t total = 0;
        for (std::int32_t n = 1; n <= drop->count(); ++n) {
            if (!cmap_pop3_deleted.empty() && cmap_pop3_deleted.count(std::to_string(n))) continue;
            const Pop3Drop::Message* e = drop->at(n);
            ++count;
            if (drop->size(*e) > 0) total += drop->size(*e);
        }
        SendDirectMsgThread("+OK " + std::to_string(count) + " " + std::to_string(total) + "\r\n");
    } catch (...) {
        WriteCrashReport("AppCmdProcessor::POP_STAT");
    }
    return 0;
}

int AppCmdProcessor::POP_LIST(const std::string& arg)
{
    try {
        auto drop = ensure_index(*this);
        if (!drop) return 0;
        std::lock_guard<std::recursive_mutex> g(cs_message_index);
        send_message_listing(*this, *drop, arg, true,
                             [&](const Pop3Drop::Message& e) { return std::to_string(drop->size(e)); });
    } catch (...) {
        WriteCrashReport("AppCmdProcessor::POP_LIST");
        SendDirectMsgThread(kErrInvalid);
    }
    return 0;
}

int AppCmdProcessor::POP_RETR(const std::string& arg)
{
    // Commands of a session run one after the other; the lock keeps any
    // second transfer from cutting into a running one all the same.
    std::lock_guard<std::mutex> transfer(cs_retr);
    RetrFlag running(i_retr_running);
    try {
        auto drop = ensure_index(*this);
        if (!drop) return 0;
        std::string path;
        {
            std::lock_guard<std::recursive_mutex> g(cs_message_index);
            if (cmap_pop3_deleted.count(arg)) {
                SendDirectMsgThread(kErrMarked);
                return 0;
            }
            const Pop3Drop::Message* e = drop->at(APP_pop3_number(*drop, arg));
            if (e == nullptr) {
                SendDirectMsgThread(kErrNoMatch);
                return 0;
            }
            path = drop->path(*e);
        }
        send_stuffed_file(*this, path, read_limit(*this));
    } catch (...) {
        WriteCrashReport("AppCmdProcessor::POP_RETR");
        SendDirectMsgThread(kErrNoMatch);
    }
    return 0;
}

int AppCmdProcessor::POP_DELE(const std::string& arg)
{
    try {
        auto drop = ensure_index(*this);
        if (!drop) return 0;
        std::lock_guard<std::recursive_mutex> g(cs_message_index);
        if (APP_pop3_number(*drop, arg) == 0) {
            SendDirectMsgThread(kErrNoMatch);
            return 0;
        }
        if (cmap_pop3_deleted.count(arg)) {
            SendDirectMsgThread(kErrMarked);
            return 0;
        }
        cmap_pop3_deleted[arg].assign(1, '1');  // (assign: GCC 12 warns falsely on = "1")
        SendDirectMsgThread("+OK message deleted\r\n");
    } catch (...) {
        WriteCrashReport("AppCmdProcessor::POP_DELE");
        SendDirectMsgThread(kErrNoMatch);
    }
    return 0;
}

int AppCmdProcessor::POP_RSET(const std::string& arg)
{
    (void)arg;
    cmap_pop3_deleted.clear();
    SendDirectMsgThread("+OK reset\r\n");
    return 0;
}

int AppCmdProcessor::POP_UIDL(const std::string& arg)
{
    try {
        auto drop = ensure_index(*this);
        if (!drop) return 0;
        std::lock_guard<std::recursive_mutex> g(cs_message_index);
        const std::string validity = uid_validity(*this);
        send_message_listing(*this, *drop, arg, false, [&](const Pop3Drop::Message& e) {
            const std::string uid = drop->uid_text(e);
            return uid.empty() ? std::string() : validity + "-" + uid;
        });
    } catch (...) {
        WriteCrashReport("AppCmdProcessor::POP_UIDL");
        SendDirectMsgThread(kErrInvalid);
    }
    return 0;
}

int AppCmdProcessor::POP_TOP(const std::string& arg)
{
    std::lock_guard<std::mutex> transfer(cs_retr);
    RetrFlag running(i_retr_running);
    try {
        std::string msg, count;
        UTL_str_split_first_a(" ", arg, msg, count);
        if (!UTL_str_is_digits_a(msg) || !UTL_str_is_digits_a(count)) {
            SendDirectMsgThread(kErrParameters);
            return 0;
        }
        auto drop = ensure_index(*this);
        if (!drop) return 0;
        std::string path;
        {
            std::lock_guard<std::recursive_mutex> g(cs_message_index);
            if (cmap_pop3_deleted.count(msg)) {
                SendDirectMsgThread(kErrMarked);
                return 0;
            }
            const Pop3Drop::Message* e = drop->at(APP_pop3_number(*drop, msg));
            if (e != nullptr) path = drop->path(*e);
        }
        std::string content;
        if (path.empty() || UTL_fs_read_text_file(path, content, read_limit(*this)) <= 0) {
            SendDirectMsgThread(kErrNoMatch);
            return 0;
        }
        std::uint64_t lines = 0;
        for (char c : count) {
            if (lines > std::numeric_limits<std::uint64_t>::max() / 10 - 1) {
                lines = std::numeric_limits<std::uint64_t>::max();
                break;
            }
            lines = lines * 10 + static_cast<std::uint64_t>(c - '0');
        }
        std::string reply = "+OK\r\n";
        APP_pop3_append_stuffed(APP_pop3_top_text(content, lines), reply);
        if (IsStopping(2)) return 0;
        SendBulkData(reply.data(), static_cast<std::int64_t>(reply.size()));
    } catch (...) {
        WriteCrashReport("AppCmdProcessor::POP_TOP");
        SendDirectMsgThread(kErrNoMatch);
    }
    return 0;
}

int AppCmdProcessor::POP_QUIT(const std::string& arg)
{
    (void)arg;
    if (i_conf_debug_level.load() > 0) UTL_log_trace("<POP_QUIT> INIT");
    // A close of the connection being handled on the host thread is let
    // finish first (at most 2.1 s).
    auto wait_for_close = [this] {
        for (int i = 0; i < 21 && i_close_state.load() == 1; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    };
    try {
        i_logging_out = 1;
        wait_for_close();
        const int logged_in = i_logged_in.load();
        if (logged_in) {
            std::lock_guard<std::recursive_mutex> g(cs_message_index);
            std::vector<std::string> folders;
            const std::shared_ptr<const Pop3Drop> drop = p_pop3_drop;
            for (const auto& [key, mark] : cmap_pop3_deleted) {
                (void)mark;
                const Pop3Drop::Message* e = drop ? drop->at(APP_pop3_number(*drop, key)) : nullptr;
                if (e == nullptr) continue;
                const std::string path = drop->path(*e);
                if (UTL_fs_delete_file(path)) {
                    std::string parent;
                    if (UTL_fs_get_parent_folder(path, parent)) folders.push_back(parent);
                }
            }
            for (const std::string& f : folders) APP_note_folder_change(f);
        }
        // The update is done: the maildrop is free before the client hears
        // so, and a client that logs in again at once is not refused.
        ReleaseMaildrop(true);
        const bool client_gone = i_close_state.load() != 0 || i_alive.load() == 0;
        if (!IsStopping(2) && !client_gone) SendDirectMsgThread("+OK QUIT\r\n");
        const int marked = static_cast<int>(cmap_pop3_deleted.size());
        UTL_log_write_journal(1, kJournalAudit, s_client_ip, s_user_name, s_host, "logout/POP3", i_spam_code,
                              i_tls_on.load(), 0, logged_in, "", "", "success", "", "", "", "", "");
        UTL_log_write_journal(1, kJournalPop3, s_client_ip, s_user_name, s_host, "quit", marked, n_retr_count,
                              n_bytes_sent.load(), logged_in, "", "", "success", "", "", "", "", "");
        wait_for_close();
        i_stop = 1;
        i_logged_in = 0;
        if (i_close_state.load() == 0) Unregister();
        if (i_conf_debug_level.load() > 0) UTL_log_trace("<POP_QUIT> DONE");
    } catch (...) {
        WriteCrashReport("AppCmdProcessor::POP_QUIT");
    }
    i_logging_out = 2;
    return 0;
}

// ---- registration ------------------------------------------------------------

void APP_register_pop3_handlers()
{
    struct Row {
        const char* word;
        CommandHandler handler;
    };
    static const Row rows[] = {
        {"STAT", [](AppCmdProcessor& s, const SessionCommand& c) { return s.POP_STAT(c.arguments); }},
        {"LIST", [](AppCmdProcessor& s, const SessionCommand& c) { return s.POP_LIST(c.arguments); }},
        {"RETR", [](AppCmdProcessor& s, const SessionCommand& c) { return s.POP_RETR(c.arguments); }},
        {"DELE", [](AppCmdProcessor& s, const SessionCommand& c) { return s.POP_DELE(c.arguments); }},
        {"RSET", [](AppCmdProcessor& s, const SessionCommand& c) { return s.POP_RSET(c.arguments); }},
        {"UIDL", [](AppCmdProcessor& s, const SessionCommand& c) { return s.POP_UIDL(c.arguments); }},
        {"TOP", [](AppCmdProcessor& s, const SessionCommand& c) { return s.POP_TOP(c.arguments); }},
        {"QUIT", [](AppCmdProcessor& s, const SessionCommand& c) { return s.POP_QUIT(c.arguments); }},
        {"APOP", [](AppCmdProcessor& s, const SessionCommand& c) { return s.POP_APOP(c.arguments); }},
        {"AUTH", [](AppCmdProcessor& s, const SessionCommand& c) { return s.POP_AUTH(c.arguments); }},
        {"CAPA", [](AppCmdProcessor& s, const SessionCommand& c) { return s.POP_CAPA(c.arguments); }},
    };
    for (const Row& r : rows)
        if (CommandRow* row = APP_find_command_row(kProtocolPop3, r.word)) row->handler = r.handler;
    static const Row host_steps[] = {
        {"RETR", retr_on_host},
        {"STAT", indexed_on_host<&AppCmdProcessor::POP_STAT>},
        {"LIST", indexed_on_host<&AppCmdProcessor::POP_LIST>},
        {"UIDL", indexed_on_host<&AppCmdProcessor::POP_UIDL>},
    };
    for (const Row& r : host_steps)
        if (CommandRow* row = APP_find_command_row(kProtocolPop3, r.word)) row->host_step = r.handler;

    APP_register_pop3_maildrop_opener([](AppCmdProcessor& s) { ensure_index(s); });

    static std::once_flag reaper_once;
    std::call_once(reaper_once, [] {
        APP_reaper_register_services([](ReaperServices& svc) {
            auto previous = svc.session_view;
            svc.session_view = [previous](AppCmdProcessor& s) {
                ReaperSessionView v = previous ? previous(s) : ReaperSessionView{};
                if (s.i_protocol == kProtocolPop3) v.logout_state = s.i_logging_out.load();
                return v;
            };
        });
    });
}
