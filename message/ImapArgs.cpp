/*
 * Cuts the argument text of IMAP commands into plain strings and builds the token a session offers
 * as its challenge. The quoted-string and literal readers work on a cursor that they move on
 * success and leave alone otherwise, so a caller can try another reading from the same place. The
 * two-argument splitter picks a reader by the first character of each argument and falls back to
 * plain text. The SELECT parser runs the list splitter over the parenthesised tail and the quoted
 * reader over the name. Malformed input shows in the return value, except in the two-argument
 * splitter, which throws.
 */
#include "message/ImapArgs.h"

#include <openssl/rand.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <random>
#include <stdexcept>

#include "core/Text.h"
#include "message/ImapLiteral.h"
#include "platform/CaseFold.h"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

bool UTL_imap_read_quoted(std::string_view text, std::size_t& pos, std::string& out)
{
    if (pos >= text.size() || text[pos] != '"') return false;
    std::string value;
    for (std::size_t i = pos + 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            out = std::move(value);
            pos = i + 1;
            return true;
        }
        // The escaped character is consumed here, so an escaped quote cannot end the string:
        // "a\"b" gives a"b. A backslash before anything else falls through and is kept, so \n
        // stays two characters.
        if (c == '\\' && i + 1 < text.size() && (text[i + 1] == '"' || text[i + 1] == '\\')) {
            value += text[++i];
            continue;
        }
        value += c;
    }
    return false;
}

int UTL_imap_read_literal(std::string_view text, std::size_t& pos, std::string& out)
{
    if (pos >= text.size() || text[pos] != '{') return 0;
    std::size_t size = 0, data = 0;
    if (!UTL_imap_literal_at(text, pos, size, data)) {
        // "{", digits, an optional "+" and "}" make a literal's header even
        // where the line does not end after it; anything else is an atom.
        std::size_t i = pos + 1;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        if (i == pos + 1) return 0;
        if (i < text.size() && text[i] == '+') ++i;
        // "{12}x" gives -1, a header whose line goes on, while "{12x" gives 0 and is left for the
        // caller to read as an atom.
        return i < text.size() && text[i] == '}' ? -1 : 0;
    }
    // Compares with the bytes left instead of adding data + size, which could wrap for a huge
    // announced size. This relies on data lying within text.
    if (size > text.size() - data) return -1;
    out.assign(text.substr(data, size));
    pos = data + size;
    return 1;
}

void UTL_imap_split_arguments(char separator, std::string_view args, std::string& first,
                              std::string& second)
{
    // Both outputs are emptied before args is read, so args must not view either of them. Results
    // are built in locals and moved out at the end, so a throw leaves both empty.
    first.clear();
    second.clear();
    auto is_sep = [separator](char c) { return c == separator || is_blank(c); };

    std::size_t pos = 0;
    while (pos < args.size() && is_sep(args[pos])) ++pos;
    if (pos >= args.size()) return;

    std::string one;
    if (args[pos] == '{') {
        const int r = UTL_imap_read_literal(args, pos, one);
        if (r < 0) throw std::invalid_argument("literal longer than the data that follows");
        if (r == 0) {  // "{" without a literal header: an atom
            const std::size_t end = args.find(separator, pos);
            one = UTL_str_trim_a(args.substr(pos, end == std::string_view::npos ? end : end - pos));
            pos = end == std::string_view::npos ? args.size() : end;
        }
    } else if (args[pos] == '"') {
        if (!UTL_imap_read_quoted(args, pos, one)) throw std::invalid_argument("unterminated quoted string");
    } else {
        // An atom ends at the separator itself. With a blank as separator, "INBOX (MESSAGES)"
        // gives end 5, first "INBOX" and the rest "(MESSAGES)". Without a separator the npos count
        // takes everything.
        const std::size_t end = args.find(separator, pos);
        one = UTL_str_trim_a(args.substr(pos, end == std::string_view::npos ? end : end - pos));
        pos = end == std::string_view::npos ? args.size() : end;
    }

    while (pos < args.size() && is_sep(args[pos])) ++pos;
    std::string two;
    if (pos < args.size()) {
        if (args[pos] == '{') {
            const int r = UTL_imap_read_literal(args, pos, two);
            if (r < 0) throw std::invalid_argument("literal longer than the data that follows");
            if (r == 0) two = UTL_imap_trim_command_text(args.substr(pos));
        } else if (args[pos] == '"') {
            // Reads with a copy of the cursor, so pos still marks the opening quote if the rest
            // has to be kept as written.
            std::size_t p = pos;
            std::string quoted;
            if (!UTL_imap_read_quoted(args, p, quoted)) throw std::invalid_argument("unterminated quoted string");
            // A quoted string that is the whole rest is the argument; a rest
            // that goes on after it (flags, dates, item lists) stays as written.
            if (UTL_imap_trim_command_text(args.substr(p)).empty())
                two = std::move(quoted);
            else
                two = UTL_imap_trim_command_text(args.substr(pos));
        } else {
            two = UTL_imap_trim_command_text(args.substr(pos));
        }
    }
    first = std::move(one);
    second = std::move(two);
}

int UTL_imap_split_list(std::string_view list, std::vector<std::string>& out, const int* stop,
                        int* uid_flag)
{
    std::string_view text = list;
    if (text.size() >= 2 && text.front() == '(' && text.back() == ')') text = text.substr(1, text.size() - 2);

    bool any = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        while (pos < text.size() && text[pos] == ' ') ++pos;
        if (pos >= text.size()) break;
        if (stop && *stop == 1) return -2;

        std::size_t end = text.find(' ', pos);
        if (end == std::string_view::npos) end = text.size();
        const std::size_t open = text.find('[', pos);
        // A bracket beyond this item's end belongs to a later item and must not stretch this one.
        // In "FLAGS BODY[HEADER.FIELDS (TO)]" the first item ends at 5 although "[" stands at 10;
        // the second would end at 24, but its "]" at 29 extends it to 30.
        if (open != std::string_view::npos && open < end) {
            const std::size_t close = text.find(']', open);
            if (close != std::string_view::npos && close >= end) {
                // A section with blanks inside: the item runs through its "]"
                // and on to the next blank, so a partial "<o.l>" stays with it.
                end = text.find(' ', close);
                if (end == std::string_view::npos) end = text.size();
            }
        }
        std::string item = UTL_str_trim_w(text.substr(pos, end - pos));
        pos = end;
        if (item.empty()) continue;
        if (uid_flag && qor::ascii_iequal(item, "UID")) *uid_flag = 1;
        out.push_back(std::move(item));
        any = true;
    }
    return any ? 1 : -2;
}

int UTL_imap_parse_select_args(std::string_view args_in, std::string& mailbox, qor::TextMap& params)
{
    const std::string args(args_in);  // the caller may pass `mailbox` itself
    if (args.size() <= 2) return 0;

    auto unquote = [](std::string name) {
        std::size_t p = 0;
        std::string q;
        // The closing quote must be the last character; otherwise the name is returned as written,
        // quotes included.
        if (UTL_imap_read_quoted(name, p, q) && p == name.size()) return q;
        return name;
    };

    if (args.back() == ')') {
        // The last "(" opens the parameter list, so a name may hold parentheses itself: "a(b)
        // (CONDSTORE)" gives the name "a(b)".
        const std::size_t open = args.rfind('(');
        if (open != std::string::npos) {
            const std::string inner = args.substr(open + 1, args.size() - open - 2);
            std::vector<std::string> items;
            if (UTL_str_trim_a(inner).empty() || UTL_imap_split_list(inner, items, nullptr, nullptr) != 1)
                return 0;
            // Keys are added to whatever params already holds, and a repeated parameter falls on
            // the same key.
            for (const std::string& item : items) params[qor::ascii_upper(item)] = std::string();
            std::string name = UTL_str_trim_a(args.substr(0, open));
            // Dropping the "*" puts the quote first, where unquote expects it.
            if (name.size() >= 3 && name[0] == '*' && name[1] == '"') name.erase(0, 1);
            mailbox = unquote(std::move(name));
            return 1;
        }
    }
    if (args.front() == '"' && args.back() == '"') mailbox = unquote(args);
    return 0;
}

void UTL_str_make_challenge_timestamp(std::string& out)
{
    std::uint64_t r = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) != 1) {
        std::random_device dev;  // getrandom() too; only when OpenSSL's generator failed
        r = (static_cast<std::uint64_t>(dev()) << 32) ^ dev();
    }
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
    // gmtime_r fills the caller's own struct, whereas gmtime uses a static buffer that concurrent
    // sessions would share.
    gmtime_r(&now, &utc);
    std::string host = s_host_name.get();
    if (host.size() > 24) host = "host";
    // The longest stamp is 20 digits, a dot and 6 time digits, 28 bytes with the terminator. A
    // value of 42 at 09:05:07 on host mx gives "<42.090507@mx>".
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%llu.%02d%02d%02d", static_cast<unsigned long long>(r), utc.tm_hour,
                  utc.tm_min, utc.tm_sec);
    out = "<" + std::string(stamp) + "@" + host + ">";
}
