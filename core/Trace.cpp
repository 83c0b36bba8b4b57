/*
 * Builds trace records and appends them to a daily log file chosen by process role and direction.
 * The convenience writers test the debug level, build their text and pass it through one private
 * helper to the central writer, which does not test the level itself. That writer applies the peer
 * filter, takes the process-wide busy mark, reads the clock, picks the file and appends the
 * record. Callers get no result: a filtered, dropped or failed line is silently lost.
 */
#include "core/Trace.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "core/AppState.h"
#include "core/Text.h"
#include "core/Time.h"

namespace {

// The process-wide busy mark. test_and_set never fails spuriously, so a line
// is dropped only when another call really is inside.
std::atomic_flag g_trace_busy = ATOMIC_FLAG_INIT;

// Create this only after test_and_set has returned false. Made any earlier, a dropped call would
// clear the mark of the call still writing.
struct BusyGuard {
    ~BusyGuard() { g_trace_busy.clear(std::memory_order_release); }
};

// Every CR becomes "\r" and every LF "\n" (a CR LF pair thus the four
// characters \r\n): one record is one physical line whatever the data hold.
void escape_line_ends(std::string& s) {
    if (s.find_first_of("\r\n") == std::string::npos) return;
    std::string out;
    out.reserve(s.size() + 8);
    for (char c : s) {
        if (c == '\r') out += "\\r";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    s.swap(out);
}

// Continues after a short write from the first unwritten byte. EINTR means nothing was taken, so
// the same bytes are tried again; any other error gives up and returns false.
bool write_all(int fd, const std::string& data) {
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

// Takes the line by value because the writer trims and escapes its argument in place. The empty
// peer also keeps these lines clear of the peer filter.
void write_own_line(std::string line) {
    UTL_log_write_trace(&line, -1, {}, 0);
}

}  // namespace

std::string UTL_log_trace_file_path(int direction, int year, int month, int day) {
    std::string dir = s_log_dir.get();
    if (dir.empty()) return {};
    // The role is tested before the direction: with mode 0 even session lines go to the userif
    // file. In any other mode, direction 0 on 2024-3-7 gives 2024-3-7-session-log.txt.
    const char* kind = i_service_mode.load() == 0 ? "userif"
                       : direction == -1          ? "service"
                                                  : "session";
    char name[96];
    std::snprintf(name, sizeof name, "%d-%d-%d-%s-log.txt", year, month, day, kind);
    if (dir.back() != '/') dir += '/';
    return dir + name;
}

void UTL_log_write_trace(std::string* text, int direction, std::string_view peer, int session) {
    if (!text) return;
    try {
        // Only the chosen peer is traced; lines without a peer always are.
        if (!peer.empty()) {
            std::string filter = s_conf_debug_ipaddr.get();
            if (!filter.empty() && !qor::ascii_iequals(filter, peer)) return;
        }
        // Tested after the peer filter, so a filtered line never takes the mark and cannot cause
        // another line to be dropped.
        if (g_trace_busy.test_and_set(std::memory_order_acquire)) return;
        BusyGuard guard;

        // One reading of the clock names the file and stamps the line.
        CivilTime now = UTL_time_local_now();
        std::string path = UTL_log_trace_file_path(direction, now.year, now.month, now.day);
        if (path.empty()) return;  // before start-up has set the log folder

        *text = UTL_str_trim_a(*text);
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
        if (fd < 0) return;
        escape_line_ends(*text);
        if (!text->empty()) {
            // Counted after escaping: an "a", CR, LF, "b" in the data is reported as {6b}, not
            // {4b}.
            const int bytes = static_cast<int>(text->size());
            char stamp[96];
            std::snprintf(stamp, sizeof stamp, "%d%d%d %d:%d:%d:%d", now.year, now.month,
                          now.day, now.hour, now.minute, now.second, now.milliseconds);
            char tail[48];
            std::string line;
            if (direction == -1) {
                std::snprintf(tail, sizeof tail, " {%db} ", bytes);
                line = "[GUI] ";
                line += stamp;
            } else {
                std::snprintf(tail, sizeof tail, "(%d) {%db} ", session, bytes);
                line = direction == 0 ? "[RCV] " : "[SND] ";
                line += stamp;
                line += ' ';
                line += peer;
            }
            line += tail;
            line += *text;
            line += "\r\n";
            write_all(fd, line);  // one write: the line lands whole
        }
        ::close(fd);
    } catch (...) {
        // Tracing never fails its caller.
    }
}

void UTL_log_trace(std::string_view line) {
    if (i_conf_debug_level.load() <= 0) return;
    write_own_line(std::string(line));
}

// Formats twice: the first pass only measures, the second fills a buffer of that size, so no line
// is cut.
void UTL_log_tracef(const char* format, ...) {
    if (i_conf_debug_level.load() <= 0 || !format) return;
    va_list ap;
    va_start(ap, format);
    va_list ap2;
    // The first vsnprintf uses up ap, so the second pass needs its own copy, ended on both ways
    // out.
    va_copy(ap2, ap);
    int n = std::vsnprintf(nullptr, 0, format, ap);
    va_end(ap);
    if (n < 0) {
        va_end(ap2);
        return;
    }
    // One byte more for the terminating NUL: "42" needs 3 bytes, and the resize below brings the
    // text back to 2.
    std::string s(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(s.data(), s.size(), format, ap2);
    va_end(ap2);
    s.resize(static_cast<size_t>(n));
    write_own_line(std::move(s));
}

void UTL_log_trace_enter(std::string_view routine) {
    if (i_conf_debug_level.load() <= 0) return;
    std::string s = "<TRACE> ";
    s += routine;
    s += "()";
    write_own_line(std::move(s));
}

void UTL_log_trace_io(std::string_view operation, std::string_view path, bool ok) {
    if (i_conf_debug_level.load() <= 0) return;
    std::string s = "<I/O> ";
    s += operation;
    s += '(';
    s += path;
    s += ok ? ") = SUCCESS" : ") = FAILURE";
    write_own_line(std::move(s));
}

void UTL_log_trace_io(std::string_view operation, std::string_view from, std::string_view to,
                      bool ok) {
    // Tested before the text is built, so a disabled trace costs no string work.
    if (i_conf_debug_level.load() <= 0) return;
    std::string s = "<I/O> ";
    s += operation;
    s += '(';
    s += from;
    s += " => ";
    s += to;
    s += ok ? ") = SUCCESS" : ") = FAILURE";
    write_own_line(std::move(s));
}
