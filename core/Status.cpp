// Status records: formatting and the sending routines (see core/Status.h).
#include "core/Status.h"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "core/AppState.h"
#include "core/Sanitize.h"
#include "core/StatusWriter.h"
#include "core/Text.h"
#include "core/Time.h"
#include "core/Trace.h"
#include "platform/CaseFold.h"
#include "platform/Utf16.h"

namespace {

// Builds one-line records and passes them to the status writer. The senders funnel into
// UTL_gui_send_record, which checks the limits, adds the time stamp, formats the line and calls
// WriteLine under cs_status_writer; direct notices instead go to whichever console sink is set.
// The change filter and the run counters keep their state in maps defined elsewhere and send only
// after the map callback has returned. The flag below admits one sender of element records at a
// time.
std::atomic_flag g_element_html_busy = ATOMIC_FLAG_INIT;

// Guards both sinks and is held only while they are assigned or copied, never while one runs.
std::mutex g_console_sink_mutex;
std::function<void(const std::string&)> g_console_sink;
std::function<void(const std::string&, const std::vector<std::string>&)> g_console_call_sink;

// A text of exactly 2048 units passes. Units are not bytes: a character outside the basic plane
// counts as two.
bool too_long(std::string_view text)
{
    return qor::utf16_length(text) > kStatusTextMaxUnits;
}

// A text placed between single quotes of a page script call: the HTML escape
// already turned quotes, CR and LF into entities or blanks; what is left that
// could end or bend the literal is the backslash and the two line separators.
std::string js_single_quoted(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 8);
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\'') {
            out += "\\'";
        } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
                   (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
            // E2 80 A8 and E2 80 A9 are the UTF-8 forms of U+2028 and U+2029. The length test
            // keeps the look-ahead inside the text, so a sequence cut off at the end is copied
            // byte by byte.
            out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// Reads the leading digits after trimming and stops at the first other character: "12ab" gives 12,
// while an empty text or "-5" gives 0.
unsigned long read_unsigned(const std::string& text)
{
    std::string t = UTL_str_trim_a(text);
    unsigned long v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') break;
        v = v * 10 + static_cast<unsigned long>(c - '0');
    }
    return v;
}

} // namespace

std::string UTL_gui_format_record(int kind, int group, int code, std::string_view stamp,
                                  std::string_view text1, std::string_view text2)
{
    if (kind != 1 && kind != 3) return {};
    // Three ints of at most 11 characters, two dots and the 7 characters of " NNNNN " make 42 plus
    // the NUL, so the head is never cut.
    char head[64];
    std::snprintf(head, sizeof head, "%d.%d.%d NNNNN ", kind, group, code);
    std::string line;
    line.reserve(sizeof head + stamp.size() + text1.size() + text2.size() + 2);
    line += head;
    line += stamp;
    line += ' ';
    line += text1;
    line += ' ';
    line += text2;
    std::size_t end = line.find_last_not_of(" \t\r\n\v\f");
    line.erase(end == std::string::npos ? 0 : end + 1);
    return line;
}

void UTL_gui_send_record(int kind, int group, int code, std::string text1, std::string text2)
{
    try {
        if (i_quit.load() == 1) return;
        if (too_long(text1) || too_long(text2)) return;
        if (kind != 1 && kind != 3) return;
        std::string stamp;
        if (!UTL_time_format_now_a(&stamp)) return;
        // The channel carries well-formed UTF-8 only.
        std::string line = UTL_gui_format_record(kind, group, code, stamp, qor::utf8_sanitize(text1),
                                                 qor::utf8_sanitize(text2));
        if (line.empty()) return;
        // The lock spans both the load and the write, because APP_destroy_status_writer deletes
        // the writer under the same lock. It must be recursive, since WriteLine takes it again.
        std::lock_guard<std::recursive_mutex> lock(cs_status_writer);
        if (StatusWriter* w = p_status_writer.load()) w->WriteLine(std::move(line));
    } catch (...) {
    }
}

void UTL_gui_send_element_html(std::string element_id, std::string html)
{
    // A caller that finds the flag set returns without clearing it; only the one that set it may
    // clear it. Waiting is avoided at the price of a lost update.
    if (g_element_html_busy.test_and_set(std::memory_order_acquire)) return;
    try {
        UTL_gui_send_record(3, 1, 8, std::move(element_id), std::move(html));
    } catch (...) {
    }
    // Reached after an exception too, as the catch above falls through. A path that skipped it
    // would block all later element records.
    g_element_html_busy.clear(std::memory_order_release);
}

void UTL_gui_set_console_script_sink(std::function<void(const std::string&)> sink)
{
    // Passing an empty function clears the sink. A copy taken just before by
    // UTL_gui_send_server_activity can still run afterwards, so whatever the sink captures must
    // outlive such a call.
    std::lock_guard<std::mutex> g(g_console_sink_mutex);
    g_console_sink = std::move(sink);
}

void UTL_gui_set_console_call_sink(
    std::function<void(const std::string& function, const std::vector<std::string>& args)> sink)
{
    std::lock_guard<std::mutex> g(g_console_sink_mutex);
    g_console_call_sink = std::move(sink);
}

void UTL_gui_send_server_activity(int code, std::string message, int direct)
{
    try {
        // Checks the raw message; on the direct 0 path UTL_gui_send_record checks the escaped one
        // again. For example, 500 "&" pass here but grow to 2500 units as "&amp;" and are then
        // dropped.
        if (too_long(message)) return;
        std::string escaped = UTL_str_html_escape(std::move(message));
        if (direct == 1) {
            std::function<void(const std::string&)> sink;
            std::function<void(const std::string&, const std::vector<std::string>&)> call_sink;
            {
                // Copying the sinks lets them run unlocked, so one that calls a setter does not
                // deadlock on this non-recursive mutex.
                std::lock_guard<std::mutex> g(g_console_sink_mutex);
                sink = g_console_sink;
                call_sink = g_console_call_sink;
            }
            // The arguments travel as separate texts, so no script quoting is applied; only the
            // script sink below needs js_single_quoted.
            if (call_sink) {
                call_sink("MON_newLiListItem", {escaped, std::to_string(code), "IDH_RTMON_SRV_ACTS"});
                return;
            }
            if (!sink) return;
            sink("MON_newLiListItem('" + js_single_quoted(escaped) + "'," + std::to_string(code) +
                 ",'IDH_RTMON_SRV_ACTS')");
            return;
        }
        UTL_gui_send_record(1, 1, code, std::move(escaped), std::string());
    } catch (...) {
    }
}

void UTL_gui_send_server_activity_if_changed(int code, std::string message, std::string key)
{
    try {
        // The message is stored before it is sent, so one that is then dropped is not tried again
        // until its text changes. A change of case alone neither sends nor replaces the stored
        // text.
        bool changed = cmap_gui_last_notice.with([&](qor::TextMap& m) {
            auto it = m.find(key);
            if (it != m.end() && qor::casefold_equal(it->second, message)) return false;
            m[key] = message;
            return true;
        });
        if (changed) UTL_gui_send_server_activity(code, std::move(message), 0);
    } catch (...) {
    }
}

void UTL_gui_send_service_states()
{
    try {
        if (i_service_mode.load() != 1) return;
        UTL_gui_send_record(3, 1, 1, "1", std::string());
        struct Listener {
            int code;
            const char* port_key;
            const char* switch_key;
            const std::atomic<int>* running;
            const char* values;  // listening, disabled, enabled but not listening
        };
        // POP3 and POP3S share code 3, so their value sets must stay distinct for the two to be
        // told apart: a disabled POP3 listener sends "2", a disabled POP3S one "4".
        static const Listener listeners[] = {
            {2, "SMTP_PORT", "SMTP_ENABLED", &i_running_smtp, "120"},
            {5, "SMTP_SSLPORT", "SMTP_SSL_ENABLED", &i_running_smtps, "120"},
            {4, "IMAP_PORT", "IMAP_ENABLED", &i_running_imap, "120"},
            {6, "IMAP_SSLPORT", "IMAP_SSL_ENABLED", &i_running_imaps, "120"},
            {3, "POP3_PORT", "POP3_ENABLED", &i_running_pop3, "120"},
            {3, "POP3_SSLPORT", "POP3_SSL_ENABLED", &i_running_pop3s, "345"},
        };
        for (const Listener& l : listeners) {
            char state;
            // The running flag outranks the settings: a listener still running after its switch
            // became "NO" is reported as listening. Otherwise a port of 0 or less counts as
            // disabled, just like "NO".
            if (l.running->load() == 1) {
                state = l.values[0];
            } else if (UTL_str_to_int_w(APP_config_value(l.port_key)) <= 0 ||
                       APP_config_value(l.switch_key) == "NO") {
                state = l.values[1];
            } else {
                state = l.values[2];
            }
            UTL_gui_send_record(3, 1, l.code, std::string(1, state), std::string());
        }
    } catch (...) {
    }
}

void UTL_gui_update_run_counter(std::string name, int phase, unsigned long milliseconds)
{
    try {
        std::string shown = cmap_gui_run_counters.with([&](qor::TextMap& m) -> std::string {
            char buf[96];
            auto it = m.find(name);
            // The first call for a name records one start whatever the phase, and its milliseconds
            // are not added. The stored form is "finished;started;total".
            if (it == m.end()) {
                m[name] = "0;1;0";
                std::snprintf(buf, sizeof buf, "%d:%d, spent %lu ms", 0, 1, 0ul);
                return buf;
            }
            StringArray parts;
            UTL_str_tokenize_w(";", it->second, parts);
            if (parts.size() != 3) return it->second;
            unsigned long finished = read_unsigned(parts[0]);
            unsigned long started = read_unsigned(parts[1]);
            unsigned long total = read_unsigned(parts[2]);
            // With "2;3;150" stored, phase 1 and 50 ms give "3;3;200", shown as "3:3, spent 200
            // ms"; a following start gives "3;4;200".
            if (phase == 1) {
                finished += 1;
                total += milliseconds;
            } else {
                started += 1;
            }
            std::snprintf(buf, sizeof buf, "%lu;%lu;%lu", finished, started, total);
            it->second = buf;
            std::snprintf(buf, sizeof buf, "%lu:%lu, spent %lu ms", finished, started, total);
            return buf;
        });
        if (!shown.empty()) {
            // Blanks in the name must go because StatusWriter::classify ends the element id at the
            // first blank: "daily job" becomes IDH_REF_daily_job.
            UTL_gui_send_element_html("IDH_REF_" + UTL_str_make_html_id_safe(std::move(name)),
                                      std::move(shown));
        }
    } catch (...) {
    }
}

void UTL_gui_format_state_text(int kind, std::string text, std::string* out)
{
    if (out == nullptr) return;
    if (kind == 1) {
        *out = std::move(text);
    } else if (kind == 0 || kind == -1) {
        *out = "<span class=yface>" + text + "</span>";
    }
}

void UTL_gui_make_help_link(int document, std::string title, std::string* out)
{
    if (out == nullptr) return;
    try {
        // This case returns before the title is used, so the title has no effect for document 8.
        if (document == 8) {
            *out = " <span class=aimg><img id='IDH_SHOW_DKIM_BTN' border=0 "
                   "src='res://QorMailServer.exe/PNG/#212'></span>";
            return;
        }
        std::string safe = UTL_str_make_gui_safe_w(std::move(title));
        // The host name is a setting; keep it to host-name characters so it
        // cannot leave the attribute.
        std::string host;
        // A setting of "a.b:80/x'y" yields "a.b:80xy": other characters are dropped, not replaced.
        for (char c : s_vendor_host.get()) {
            if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '.' || c == '-' || c == ':')
                host += c;
        }
        *out = " <span><a class=aimg href='http://" + host + "/solution_redirect.php?docid=" +
               std::to_string(document) + "' target='_blank' title='" + safe +
               "'><img border=0 src='res://QorMailServer.exe/PNG/#212'></a></span>";
    } catch (...) {
    }
}

void UTL_gui_append_activity_text(std::string& text, std::string_view stamp, std::string_view line,
                                  std::size_t max_bytes)
{
    static constexpr std::string_view kMarker =
        "[earlier activity lines were discarded to keep this list short]\r\n";
    std::string entry;
    entry.reserve(stamp.size() + line.size() + 3);
    entry += stamp;
    entry += ' ';
    entry += line;
    entry += "\r\n";
    if (text.size() + entry.size() <= max_bytes) {
        text += entry;
        return;
    }
    // An existing marker is recognised by its text and skipped, so it is neither counted as an old
    // line nor added twice.
    bool marked = text.compare(0, kMarker.size(), kMarker) == 0;
    std::size_t body = marked ? kMarker.size() : 0;
    // Room needed: the marker, the kept lines and the new entry.
    std::size_t budget = max_bytes > kMarker.size() + entry.size() ? max_bytes - kMarker.size() - entry.size() : 0;
    std::size_t cut = body;
    // The marker takes 65 bytes. With a cap of 1000, a 35-byte entry and 990 bytes of unmarked
    // 30-byte lines, the budget is 900, so three lines go and the result is exactly 1000. If no
    // line end is left, the cut moves to the end of the text, which ends the loop even with a
    // budget of 0.
    while (text.size() - cut > budget) {
        std::size_t eol = text.find("\r\n", cut);
        cut = eol == std::string::npos ? text.size() : eol + 2;
    }
    std::string kept;
    kept.reserve(kMarker.size() + (text.size() - cut) + entry.size());
    kept += kMarker;
    kept.append(text, cut, std::string::npos);
    // An entry that cannot fit beside the marker is left out; the budget was then 0, so the marker
    // alone remains.
    if (entry.size() + kMarker.size() <= max_bytes) kept += entry;
    // The old text is replaced only once the new one is complete, so a failed allocation above
    // leaves it unchanged.
    text.swap(kept);
}
