// ipaccess.ini: writer, loader, address matchers and the policy test.
#include "config/IpAccess.h"

#include "config/Aliases.h"
#include "core/AppState.h"
#include "config/ConfigLoad.h"
#include "config/FilterFiles.h"
#include "config/KeyValueFile.h"
#include "config/SmtpLimits.h"
#include "core/FileSystem.h"
#include "core/Journal.h"
#include "core/Status.h"
#include "core/Text.h"
#include "core/Trace.h"
#include "core/Validators.h"
#include "platform/CaseFold.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <mutex>

std::atomic<int> i_ip_access_default{0};
std::atomic<int> i_ip_access_file_mode{0};

namespace qor {

namespace {

constexpr std::string_view kFileName = "ipaccess.ini";

// Empty text is not a number, and neither is text with a sign or blank, so a range bound or block
// length that passes holds decimal digits and nothing else.
bool all_digits(std::string_view s)
{
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// The dotted parts of an address or pattern (runs of "." count as one, no
// empty parts).
StringArray dotted_parts(std::string_view text)
{
    // Runs of dots collapse in the tokenizer, so the parts are counted by content and not by the
    // number of dots in the text.
    StringArray parts;
    UTL_str_tokenize_utf8(".", std::string(text), parts);
    return parts;
}

// An address for block tests: the first three parts must be present, a
// missing fourth counts 0, a part outside 0..255 counts 0.
bool read_block_address(std::string_view text, std::uint32_t& out)
{
    StringArray parts = dotted_parts(text);
    if (parts.size() < 3) return false;
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        std::int64_t n = i < parts.size() ? UTL_str_to_int_a(parts[i]) : 0;
        if (n < 0 || n > 255) n = 0;
        value = (value << 8) | static_cast<std::uint32_t>(n);
    }
    out = value;
    return true;
}

// The block length of "base/n": a decimal number 0..32, else -1.
int block_length(std::string_view length_text)
{
    std::string t = UTL_str_trim_a(length_text);
    // The limit of three characters keeps std::stoi in range, so it cannot throw. "024" is read as
    // 24, while "0024" is refused by its size before its value is looked at.
    if (!all_digits(t) || t.size() > 3) return -1;
    int n = std::stoi(t);
    return n <= 32 ? n : -1;
}

// Everything one load publishes.
struct IpLists {
    // Each map goes from entry text to "1". BLACK has no pattern map because its entries are
    // matched by containment in black_domain.
    TextMap allow, allow_pattern, deny, deny_pattern, relay, relay_pattern, white, white_pattern,
        black;
};

void report_warning(const std::string& message)
{
    JournalEvent ev;
    ev.type = kJournalSystem;
    ev.action = "system";
    ev.result = "warning";
    ev.info = message;
    UTL_log_write_journal(0, ev);
    UTL_gui_send_server_activity(2, message, i_service_mode.load() ? 0 : 1);
}

bool is_default_mode_value(std::string_view value)
{
    // The second test looks at the first seven characters only, so longer text that starts with
    // "*.*.*.*" counts too. That is why the loader compares the whole value again for the keys
    // that have no default mode.
    return value == "*" || value.substr(0, 7) == "*.*.*.*";
}

// 1 exact, 2 pattern, 0 refused. A block with an invalid length is refused:
// it could never match anything.
int classify_entry(std::string_view value)
{
    int kind = UTL_net_classify_ip_pattern(value);
    // Uses the same block_length as the matcher, so a block the loader accepts is also one
    // UTL_net_ip_in_cidr can read the length of.
    if (kind == 2 && !ip_block_length_valid(value)) return 0;
    return kind;
}

bool matches_any(const TextMap& exact, const TextMap& patterns, std::string_view address)
{
    // The exact list costs one look-up by text. Only when it misses are the patterns tried one
    // after another, so the cost of a miss grows with the number of patterns.
    if (exact.find(std::string(address)) != exact.end()) return true;
    for (const auto& entry : patterns)
        if (UTL_net_match_ip_pattern(entry.first, address)) return true;
    return false;
}

int pop_before_smtp_relay(const std::string& address)
{
    if (i_conf_pop3_before_smtp.load() <= 0) return 0;
    int expected = 0;
    // The flag is tried once, without waiting. While another thread holds it the answer is 0, and
    // the relay check goes on to the open-relay list.
    if (!i_pop_before_smtp_busy.compare_exchange_strong(expected, 1)) return 0;
    std::optional<std::string> stamp;
    try {
        stamp = cmap_pop_before_smtp_time.get(address);
    } catch (...) {
        // The flag has to be cleared before the exception leaves; left at 1, it would make every
        // later call answer 0.
        i_pop_before_smtp_busy = 0;
        throw;
    }
    i_pop_before_smtp_busy = 0;
    // The stored stamp must equal the stamp of the present moment, so a login counts for the rest
    // of its half-day and not for a fixed time. One made at 12:50 no longer counts at 13:00, one
    // made at 13:05 counts until midnight.
    return stamp && *stamp == APP_pop_before_smtp_stamp(UTL_time_local_now()) ? 1 : 0;
}

int black_domain(std::string_view domain_text)
{
    auto black = cmap_black_domains.snapshot();
    if (black->empty()) return 0;
    std::string domain = casefold(domain_text);
    // A domain served here is never treated as black-listed, even when an entry is contained in
    // its name.
    if (domain.empty() || cmap_domains.contains(domain)) return 0;
    // Entries are stored in upper case, so both sides are case-folded before comparing. The test
    // is plain containment: the entry "SPAM.EXAMPLE" catches "mail.spam.example", and it pays no
    // regard to where a label begins.
    for (const auto& entry : *black)
        if (domain.find(casefold(entry.first)) != std::string::npos) return 1;
    return 0;
}

// Registers the list loaders when this module is part of the program.
const bool g_registered = [] {
    // Runs during static initialisation, so the registration it calls must already work at that
    // point, whatever order the program's other static objects are built in.
    APP_register_list_loaders();
    return true;
}();

}  // namespace

std::string ip_access_header()
{
    // Every line begins with "#", so kvf_parse_line skips it on loading; the sample entries such
    // as "# DENY=*.*.*.*" never take effect.
    return "# THIS FILE IS STORED IN UTF8 NO BOM\r\n"
           "# * IS USED AS A WILD CARD\r\n"
           "# - IS USED AS RANGE SEPARATOR\r\n"
           "# DENY=*.*.*.*\r\n"
           "# DENY=IP_ADDRESS\r\n"
           "# ALLOW=*.*.*.*\r\n"
           "# ALLOW=IP_ADDRESS\r\n"
           "# ALLOW_SMTP_OPEN_RELAY=IP_ADDRESS\r\n"
           "# WHITE=IP_ADDRESS\r\n"
           "# BLACK=DOMAIN_NAME\r\n";
}

std::string ip_access_default_file() { return ip_access_header() + "ALLOW=*.*.*.*\r\n"; }

bool ip_block_length_valid(std::string_view entry)
{
    std::size_t slash = entry.find('/');
    if (slash == std::string_view::npos) return true;
    return block_length(entry.substr(slash + 1)) >= 0;
}

std::shared_mutex& ip_access_lists_guard()
{
    // A function-local static is built on first use, so the guard is ready even for a caller that
    // runs during static initialisation.
    static std::shared_mutex guard;
    return guard;
}

}  // namespace qor

using namespace qor;

int APP_write_ip_access(std::string_view text)
{
    return write_list_file(kFileName, ip_access_header(), text);
}

std::mutex& APP_ip_access_file_mutex()
{
    // Lock order: APP_load_ip_access takes this mutex first and ip_access_lists_guard inside it,
    // and code that needs both must do the same. The mutex is not recursive, so a thread holding
    // it must not call APP_load_ip_access.
    static std::mutex m;
    return m;
}

int APP_load_ip_access()
{
    // Additions wait until this load has published what it read.
    std::lock_guard<std::mutex> additions(APP_ip_access_file_mutex());
    IpLists lists;
    int mode = 0;  // 0: no default-mode line read
    // The index order is shared with the comment_maps array in the publishing step below; changing
    // one without the other would attach comments to the wrong list.
    TextMap comments[5];  // allow, deny, relay, white, black
    int result = 0;
    bool read = false;
    try {
        std::string path = prepare_list_file(kFileName, ip_access_default_file());
        std::string text;
        if (!path.empty() && read_list_file(path, text, kIpAccessReadLimit)) {
            read = true;
            for (const std::string& line : kvf_lines(text)) {
                KeyValueEntry e;
                if (!kvf_parse_line(line, KeyValueFlavor::list, e) || e.value.empty()) continue;
                std::string entry;
                UTL_str_utf8_to_wide(e.value, entry);
                entry = UTL_str_trim_w(entry);
                std::string comment;
                UTL_str_utf8_to_wide(e.comment, comment);
                const std::string not_ip = "APP_load_ip_access() - error adding " + line + ", " +
                                           e.value + " is not an IP address";

                // The key only selects the target maps, the refusal text and whether a default
                // mode is possible; the checks after the key tests are shared by the address
                // lists.
                TextMap* exact = nullptr;
                TextMap* pattern = nullptr;
                TextMap* comment_map = nullptr;
                std::string refusal = not_ip;
                bool may_be_default = false;
                int default_mode = 0;
                if (ascii_iequal(e.key, "ALLOW")) {
                    exact = &lists.allow, pattern = &lists.allow_pattern, comment_map = &comments[0];
                    may_be_default = true, default_mode = 1;
                } else if (ascii_iequal(e.key, "DENY")) {
                    exact = &lists.deny, pattern = &lists.deny_pattern, comment_map = &comments[1];
                    may_be_default = true, default_mode = 2;
                } else if (ascii_iequal(e.key, "ALLOW_SMTP_OPEN_RELAY")) {
                    exact = &lists.relay, pattern = &lists.relay_pattern, comment_map = &comments[2];
                } else if (ascii_iequal(e.key, "WHITE")) {
                    exact = &lists.white, pattern = &lists.white_pattern, comment_map = &comments[3];
                    refusal = "APP_load_ip_access() - error adding " + line +
                              " to white list, " + e.value + " is not an IP address";
                } else if (ascii_iequal(e.key, "BLACK")) {
                    // The upper-case key makes "Spam.example" and "SPAM.EXAMPLE" one entry. The
                    // value is a domain, so it leaves the loop before the address checks.
                    std::string key = ascii_upper(entry);
                    lists.black[key] = "1";
                    if (!comment.empty()) comments[4][key] = comment;
                    continue;
                } else {
                    continue;
                }

                if (is_default_mode_value(e.value)) {
                    if (may_be_default) {
                        mode = default_mode;  // the last default-mode line wins
                        continue;
                    }
                    // Reached for the relay and white lists only. The bare wildcards are refused
                    // there because they stand for a default mode, which these lists do not have;
                    // longer text goes on to classify_entry.
                    if (e.value == "*" || e.value == "*.*.*.*") {
                        report_warning(refusal);
                        continue;
                    }
                }
                int kind = classify_entry(e.value);
                if (kind == 0) {
                    report_warning(refusal);
                    continue;
                }
                (kind == 1 ? *exact : *pattern)[entry] = "1";
                if (!comment.empty()) (*comment_map)[entry] = comment;
            }
            result = 1;
        }
    } catch (...) {
        result = 0;
    }

    {
        // The exclusive lock spans all lists and the mode, so a check waits and then sees either
        // the whole old set or the whole new one.
        std::unique_lock<std::shared_mutex> g(ip_access_lists_guard());
        cmap_ip_allow.replace(std::move(lists.allow));
        cmap_ip_allow_pattern.replace(std::move(lists.allow_pattern));
        cmap_ip_deny.replace(std::move(lists.deny));
        cmap_ip_deny_pattern.replace(std::move(lists.deny_pattern));
        cmap_ip_relay.replace(std::move(lists.relay));
        cmap_ip_relay_pattern.replace(std::move(lists.relay_pattern));
        cmap_ip_white.replace(std::move(lists.white));
        cmap_ip_white_pattern.replace(std::move(lists.white_pattern));
        cmap_black_domains.replace(std::move(lists.black));
        // Comments stay attached to their entry text across loads; a later
        // line only gives an entry a new one.
        SnapshotMap<TextMap>* comment_maps[5] = {&cmap_ip_allow_comment, &cmap_ip_deny_comment,
                                                 &cmap_ip_relay_comment, &cmap_ip_white_comment,
                                                 &cmap_black_domains_comment};
        for (int i = 0; i < 5; ++i) {
            if (comments[i].empty()) continue;
            comment_maps[i]->update([&](TextMap& m) {
                for (auto& c : comments[i]) m[c.first] = c.second;
            });
        }
        // The two modes part when a default line disappears: after a file with DENY=*.*.*.* is
        // replaced by one without it, i_ip_access_default stays 2 while i_ip_access_file_mode
        // becomes 0.
        if (mode != 0) i_ip_access_default = mode;
        i_ip_access_file_mode = mode;
    }

    // With mode 0 every connection is admitted, so ALLOW or DENY entries would have no effect; the
    // warning tells the administrator. It is sent after the lists' guard is released, so checks do
    // not wait for the reporting.
    if (read && i_ip_access_default.load() == 0 &&
        (!cmap_ip_allow.empty() || !cmap_ip_allow_pattern.empty() || !cmap_ip_deny.empty() ||
         !cmap_ip_deny_pattern.empty()))
        report_warning("APP_load_ip_access() - please decide to ALLOW=*.*.*.* or DENY=*.*.*.* first, "
                       "IP checking can not be performed");
    return result;
}

int UTL_net_match_ip_pattern(std::string_view pattern, std::string_view address)
{
    if (pattern.find('/') != std::string_view::npos) return UTL_net_ip_in_cidr(pattern, address);
    StringArray p = dotted_parts(pattern);
    StringArray a = dotted_parts(address);
    // Stops at the shorter of the two, so the pattern "10.1" matches 10.1.2.3.
    for (std::size_t i = 0; i < p.size() && i < a.size(); ++i) {
        const std::string& pp = p[i];
        if (pp == "*") continue;
        if (all_digits(pp)) {
            if (pp != a[i]) return 0;
            continue;
        }
        StringArray range;
        UTL_str_tokenize_utf8("-", pp, range);
        // A part that is neither "*" nor digits must be a range with two numeric bounds; anything
        // else, such as "1x" or "5-", makes the whole pattern fail.
        if (range.size() < 2 || !all_digits(range[0]) || !all_digits(range[1])) return 0;
        std::int32_t n = UTL_str_to_int_a(a[i]);
        if (n < UTL_str_to_int_a(range[0]) || n > UTL_str_to_int_a(range[1])) return 0;
    }
    return 1;
}

int UTL_net_ip_in_cidr(std::string_view pattern, std::string_view address)
{
    std::size_t slash = pattern.find('/');
    if (slash == std::string_view::npos) return pattern == address ? 1 : 0;
    int n = block_length(pattern.substr(slash + 1));
    if (n < 0) return 0;
    std::uint32_t base = 0, addr = 0;
    if (!read_block_address(pattern.substr(0, slash), base) || !read_block_address(address, addr))
        return 0;
    // The base is masked: 192.168.1.77/24 is the block 192.168.1.0-255.
    std::uint32_t mask = n == 0 ? 0u : ~std::uint32_t{0} << (32 - n);
    return (base & mask) == (addr & mask) ? 1 : 0;
}

int is_ip_allowed(int kind, std::string_view text)
{
    try {
        const std::string address(text);
        switch (kind) {
        case kIpCheckConnect: {
            // The guard is held only while the snapshots are taken; the matching, which may walk a
            // long pattern list, runs without it. In mode 0 both pointers stay unset, so they must
            // not be used on that path.
            SnapshotMap<TextMap>::pointer exact, patterns;
            int mode;
            {
                std::shared_lock<std::shared_mutex> g(ip_access_lists_guard());
                mode = i_ip_access_default.load();
                // Only the list that makes exceptions to the default is consulted: in mode 1 the
                // ALLOW entries play no part, in mode 2 the DENY entries play none.
                if (mode == 1) {
                    exact = cmap_ip_deny.snapshot();
                    patterns = cmap_ip_deny_pattern.snapshot();
                } else if (mode == 2) {
                    exact = cmap_ip_allow.snapshot();
                    patterns = cmap_ip_allow_pattern.snapshot();
                }
            }
            if (mode == 1) return matches_any(*exact, *patterns, address) ? 0 : 1;
            if (mode == 2) return matches_any(*exact, *patterns, address) ? 1 : 0;
            return 1;
        }
        case kIpCheckRelay: {
            if (pop_before_smtp_relay(address)) return 1;
            SnapshotMap<TextMap>::pointer exact, patterns;
            {
                std::shared_lock<std::shared_mutex> g(ip_access_lists_guard());
                exact = cmap_ip_relay.snapshot();
                patterns = cmap_ip_relay_pattern.snapshot();
            }
            return matches_any(*exact, *patterns, address) ? 1 : 0;
        }
        case kIpCheckPrivate: {
            // Needs no lists' guard: this is a single map, and APP_load_ip_access does not publish
            // it together with the others.
            auto patterns = cmap_ip_private.snapshot();
            return matches_any(TextMap{}, *patterns, address) ? 1 : 0;
        }
        case kIpCheckWhite: {
            SnapshotMap<TextMap>::pointer exact, patterns;
            {
                std::shared_lock<std::shared_mutex> g(ip_access_lists_guard());
                exact = cmap_ip_white.snapshot();
                patterns = cmap_ip_white_pattern.snapshot();
            }
            return matches_any(*exact, *patterns, address) ? 1 : 0;
        }
        case kIpCheckBlackDomain:
            return black_domain(text);
        default:
            return 1;
        }
    } catch (...) {
        UTL_log_trace("<TRACE> is_ip_allowed()");
        // Relaying and trust are never granted by a failure.
        return (kind == kIpCheckRelay || kind == kIpCheckWhite) ? 0 : 1;
    }
}

std::string APP_pop_before_smtp_stamp(const CivilTime& local)
{
    char buf[48];
    // 7 March 2024 at 09:00 gives "03072024A". pop_before_smtp_relay compares stamps as text, so
    // whoever stores one must use this same format.
    std::snprintf(buf, sizeof buf, "%.2d%.2d%d%c", local.month, local.day, local.year,
                  local.hour < 13 ? 'A' : 'P');
    return buf;
}

int APP_ip_access_add_in_memory(std::string_view list_word, std::string_view address,
                                std::string_view comment)
{
    SnapshotMap<TextMap>* list;
    SnapshotMap<TextMap>* comments;
    // The list word is compared exactly, in upper case, unlike the keys in the file. The address
    // goes into the exact map unchecked, so a pattern passed here would match only its own text.
    if (list_word == "DENY") {
        list = &cmap_ip_deny, comments = &cmap_ip_deny_comment;
    } else if (list_word == "WHITE") {
        list = &cmap_ip_white, comments = &cmap_ip_white_comment;
    } else {
        return 0;
    }
    std::unique_lock<std::shared_mutex> g(ip_access_lists_guard());
    // An entry already listed keeps its earlier comment; the new one is dropped.
    if (list->contains(address)) return 1;
    if (!comment.empty()) comments->set(address, comment);
    list->set(address, "1");
    return 1;
}

int APP_ip_access_append_line(std::string_view list_word, std::string_view address,
                              std::string_view comment)
{
    std::string conf = APP_folder("CONF");
    if (conf.empty()) return 0;
    std::string line(list_word);
    line.append("=").append(address);
    if (!comment.empty()) line.append(" #").append(comment);
    // Without this a line break in the comment would start a further entry in the file. The
    // comment "spam", CR LF, "ALLOW=*" is written on one line with two blanks in the middle.
    for (char& c : line)
        if (c == '\r' || c == '\n') c = ' ';
    line.append("\r\n");
    const std::string path = conf + "/" + std::string(kFileName);
    // A file edited by hand may lack its last line break; without one the
    // entry would be glued to the last line and both would be lost.
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        // Seeking one byte back from the end fails on an empty file, so no line break is put in
        // front of its first entry.
        if (std::fseek(f, -1, SEEK_END) == 0) {
            int last = std::fgetc(f);
            if (last != EOF && last != '\n') line.insert(0, "\r\n");
        }
        std::fclose(f);
    }
    return UTL_fs_append_to_file(line, path) ? 1 : 0;
}

void APP_register_list_loaders()
{
    // Each lambda drops its loader's return code, so a failed load is not passed on to the reload
    // through the step.
    APP_register_reload_step(ReloadStep::alias, [] { APP_load_alias(); });
    APP_register_reload_step(ReloadStep::limit_smtp, [] { APP_load_limit_smtp(); });
    APP_register_reload_step(ReloadStep::ip_access, [] { APP_load_ip_access(); });
    APP_register_reload_step(ReloadStep::filter_list, [] { APP_load_filter_list(); });
}
