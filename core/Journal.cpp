// Activity journals (see core/Journal.h).
#include "core/Journal.h"

#include <cstdio>
#include <mutex>

#include "core/AppState.h"
#include "core/FileSystem.h"
#include "core/Sanitize.h"
#include "core/Status.h"
#include "core/Text.h"
#include "core/Time.h"
#include "platform/CaseFold.h"
#include "platform/Utf16.h"

namespace {

// One writer at a time; a second one waits for the append in progress.
std::mutex g_journal_mutex;

// Used for result words, action parts and field names; filter values in UTL_log_match_journal_line
// go through qor::casefold_equal instead.
bool iequal(std::string_view a, std::string_view b)
{
    return qor::ascii_iequal(a, b);
}

// "field" pieces of a line: "\"KEY=" value "\"".
void add_field(std::string& line, std::string_view key, std::string_view value)
{
    // The separator goes in front of every field but the first, so a line must start out empty to
    // have no leading blank.
    if (!line.empty()) line += ' ';
    line += '"';
    line += key;
    line += '=';
    // Only the value is escaped. The key is written as it stands and must hold no double quote, or
    // the reader would end the field early.
    line += UTL_log_escape_journal_value(value);
    line += '"';
}

void add_field(std::string& line, std::string_view key, long long value)
{
    add_field(line, key, std::to_string(value));
}

// The action's two parts ("send/local" -> "send", "local").
void split_action(const std::string& action, std::string& why, std::string& where)
{
    // Only the first slash divides: "a/b/c" gives "a" and "b/c". Without a slash the whole text
    // becomes the first part and the second is empty.
    std::size_t slash = action.find('/');
    why = UTL_str_trim_a(action.substr(0, slash));
    where = slash == std::string::npos ? std::string() : UTL_str_trim_a(action.substr(slash + 1));
}

// A text that ends up between &quot; ... &quot; of an onClick attribute,
// i.e. in a double-quoted script string inside an HTML attribute: first
// escaped for the script string, then for the attribute.
std::string script_string_in_attribute(std::string_view text)
{
    // One pass serves both layers: quotes, angle brackets and ampersands become \xHH escapes,
    // which contain nothing that HTML treats specially. The browser leaves them alone and the
    // script engine turns them back, so a"b travels as a\x22b.
    std::string js;
    for (char c : text) {
        switch (c) {
        case '\\': js += "\\\\"; break;
        case '"': js += "\\x22"; break;
        case '\'': js += "\\x27"; break;
        case '<': js += "\\x3c"; break;
        case '>': js += "\\x3e"; break;
        case '&': js += "\\x26"; break;
        case '\r': js += "\\r"; break;
        case '\n': js += "\\n"; break;
        default: js += c;
        }
    }
    return js;
}

std::string gui_safe(std::string text)
{
    return UTL_str_make_gui_safe_w(std::move(text));
}

// The rule text goes into a title attribute unchanged; result_suffix passes it the info text after
// UTL_str_shorten_subject.
std::string filter_title(const std::string& rule, const char* what)
{
    return "Filter rule: " + rule + " is triggered and it leads to email message being " + what;
}

// The console wording appended for a result, or nullopt-like "" with
// known=false when the console shows nothing for it.
std::string result_suffix(const JournalEvent& ev, bool& known)
{
    // Every branch that returns wording leaves this true; only falling through to the end clears
    // it.
    known = true;
    const std::string& r = ev.result;
    std::string rule = UTL_str_shorten_subject(ev.info);
    if (iequal(r, "success")) return ",delivered";
    if (iequal(r, "success/filter-failure")) {
        return ", <span title=\"Filter rule: " + rule +
               " is triggered but is experiencing an execution error\" class=infsp>delivered but the "
               "filter is not applied</span>";
    }
    // This result word is held in a run-time value, not a literal, so it is fetched at each call.
    if (iequal(r, s_result_archive_skipped.get())) {
        return ", <span title=\"Filter rule is triggered and this email message will not be archived\" "
               "class=infsp>delivered but not archived</span>";
    }
    if (iequal(r, "queued")) return ",queued";
    if (iequal(r, "deleted"))
        return ", <span title=\"" + filter_title(rule, "deleted") + "\" class=infsp>deleted</span>";
    if (iequal(r, "moved"))
        return ", <span title=\"" + filter_title(rule, "moved") + "\" class=infsp>moved</span>";
    if (iequal(r, "copied"))
        return ",<span title=\"" + filter_title(rule, "copied") + "\" class=infsp>delivered and copied</span>";
    if (iequal(r, "modified"))
        return ", <span title=\"" + filter_title(rule, "modified") +
               "\" class=infsp>delivered and modified</span>";
    if (iequal(r, "pre-modified"))
        return ", <span title=\"" + filter_title(rule, "modified") +
               "\" class=infsp>modified before being queued</span>";
    if (iequal(r, "fail")) {
        // Matched against the whole info text, not a part of it, so a reason with extra words gets
        // the general wording below.
        static const struct {
            const char* reason;
            const char* wording;
        } reasons[] = {
            {"relaying is denied", "it has been stopped"},
            {"not an email", "failed to abide to rfc 822, mail deleted"},
            {"recipient's mail account expired", "failed, account has expired"},
            {"recipient's mail account is internal only", "failed, recipient account is for internal only"},
            {"sender's mail account is internal only", "failed, sender account is for internal only"},
            {"connection closed during mail transfer",
             "failed, connection closed during mail transfer or invalid RFC2822 header"},
            {"no such user in local domains", "failed, no such user"},
        };
        for (const auto& r2 : reasons) {
            if (iequal(ev.info, r2.reason)) return std::string(",") + r2.wording;
        }
        std::string out = ",failed";
        // The limit counts bytes before escaping: 49 bytes are still shown, while 50 or more leave
        // the bare ",failed".
        if (ev.info.size() < 50) out += ": " + gui_safe(ev.info);
        return out;
    }
    // With known false UTL_log_format_console_line gives an empty line, and UTL_log_write_journal
    // then sends nothing to the console.
    known = false;
    return {};
}

} // namespace

// UTL_log_match_journal_line undoes this escaping, so a new escape has to be added in both places.
// Escaping the backslash itself keeps the two apart: a typed \n is stored as \\n, a real line feed
// as \n. Bytes from 0x80 up pass unchanged, which keeps UTF-8 text intact.
std::string UTL_log_escape_journal_value(std::string_view value)
{
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        default: {
            // Other control characters (ESC, VT, ...) from client text would
            // reach a terminal that shows the journal: written as \xHH.
            const auto u = static_cast<unsigned char>(c);
            // The test needs the unsigned value: where char is signed, UTF-8 bytes from 0x80 up
            // are negative and would count as control characters.
            if (u < 0x20 || u == 0x7f) {
                static const char kHex[] = "0123456789ABCDEF";
                // The high four bits give the first digit and the low four the second: ESC, 0x1B,
                // has 1 and 11 and is written as \x1B. The reader expects exactly two digits.
                out += "\\x";
                out += kHex[u >> 4];
                out += kHex[u & 0x0f];
            } else {
                out += c;
            }
        }
        }
    }
    return out;
}

// Each journal type has one file per month. An unknown type or an unset log folder gives an empty
// path, which UTL_log_write_journal takes as nothing to append.
std::string UTL_log_journal_file_path(int type, int year, int month)
{
    const char* prefix;
    switch (type) {
    case kJournalSmtp: prefix = "SMTP_"; break;
    case kJournalPop3: prefix = "POP3_"; break;
    case kJournalAudit: prefix = "AUDIT_"; break;
    case kJournalSystem: prefix = "SYSTEM_"; break;
    default: return {};
    }
    std::string dir = s_log_dir.get();
    if (dir.empty()) return {};
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    char name[64];
    // The precision pads with zeros, so year 2024 and month 3 give "2024-03" and the names sort by
    // date.
    std::snprintf(name, sizeof name, "%s%.4d-%.2d.log", prefix, year, month);
    return dir + "/" + name;
}

// The shared members number1, number2 and size get a different field name per type: number2 is
// VIRUS for SMTP, RETR_MSGS for POP3 and TLS for audit. The caller must fill them to suit ev.type.
// The time stamp is passed in, so the clock is not read here.
std::string UTL_log_format_journal_line(const JournalEvent& ev, std::string_view stamp)
{
    std::string line;
    switch (ev.type) {
    case kJournalSmtp: {
        // An exact comparison, unlike the case-blind one in result_suffix:
        // "success/filter-failure" or "queued" writes TRANSACTION_LOG with an empty value, and the
        // field itself is still there.
        bool with_log = ev.result == "success" || ev.result == "fail";
        add_field(line, "TYPE", ev.type);
        add_field(line, "DATE", stamp);
        add_field(line, "ACCOUNT", ev.account);
        add_field(line, "DOMAIN", ev.domain);
        add_field(line, "LOGGED_IN", ev.logged_in);
        add_field(line, "IP", ev.ip);
        add_field(line, "ACTION", ev.action);
        // Two layers apply: the text is made fit for display first, then add_field escapes it for
        // the journal. Reading the line back removes only the second layer.
        add_field(line, "FROM", UTL_str_make_gui_safe_a(ev.from));
        add_field(line, "TO", UTL_str_make_gui_safe_a(ev.to));
        add_field(line, "MAIL_SIZE", static_cast<long long>(ev.size));
        add_field(line, "RESULT", ev.result);
        add_field(line, "INFO", ev.info);
        add_field(line, "SPAM", ev.number1);
        add_field(line, "VIRUS", ev.number2);
        add_field(line, "EML_PATH", ev.eml_path);
        add_field(line, "EML_SUBJ", UTL_str_make_gui_safe_a(ev.subject));
        add_field(line, "TRANSACTION_LOG", with_log ? gui_safe(ev.transaction_log) : std::string());
        break;
    }
    case kJournalPop3:
        add_field(line, "TYPE", ev.type);
        add_field(line, "DATE", stamp);
        add_field(line, "ACCOUNT", ev.account);
        add_field(line, "DOMAIN", ev.domain);
        add_field(line, "LOGGED_IN", ev.logged_in);
        add_field(line, "IP", ev.ip);
        add_field(line, "ACTION", ev.action);
        add_field(line, "XFER_SIZE", static_cast<long long>(ev.size));
        add_field(line, "RESULT", ev.result);
        add_field(line, "INFO", ev.info);
        add_field(line, "DELE_MSGS", ev.number1);
        add_field(line, "RETR_MSGS", ev.number2);
        break;
    case kJournalAudit:
        add_field(line, "TYPE", ev.type);
        add_field(line, "DATE", stamp);
        add_field(line, "ACCOUNT", ev.account);
        add_field(line, "DOMAIN", ev.domain);
        add_field(line, "LOGGED_IN", ev.logged_in);
        add_field(line, "IP", ev.ip);
        add_field(line, "ACTION", ev.action);
        add_field(line, "RESULT", ev.result);
        add_field(line, "INFO", ev.info);
        add_field(line, "SPAM", ev.number1);
        add_field(line, "TLS", ev.number2);
        break;
    case kJournalSystem:
        add_field(line, "TYPE", ev.type);
        add_field(line, "DATE", stamp);
        add_field(line, "ACTION", ev.action);
        add_field(line, "RESULT", ev.result);
        add_field(line, "INFO", ev.info);
        break;
    default:
        // Returned before the line feed is added, so the caller sees a truly empty string and
        // appends nothing.
        return {};
    }
    // Line feeds inside values were escaped by add_field, so this is the only one and a record
    // stays on one physical line.
    line += '\n';
    return line;
}

// Builds an HTML fragment in the order party, verb, sender, subject, destination, recipient,
// result. A plain local delivery reads roughly "bob sends mail as (sender) (subject) to local
// account (recipient),delivered". Later steps may overrule what earlier ones chose, so their order
// matters.
std::string UTL_log_format_console_line(const JournalEvent& ev)
{
    bool known = false;
    std::string suffix = result_suffix(ev, known);
    if (!known) return {};

    std::string why, where;
    split_action(ev.action, why, where);

    // 1. Who sent it, and a remark for the tooltip.
    std::string party, remark;
    if (!ev.account.empty()) {
        party = ev.account;
        remark = "From: " + ev.ip;
    } else {
        party = ev.ip;
        // Without an account, number1 selects the remark about the IP address; the SMTP journal
        // line records the same number as SPAM.
        switch (ev.number1) {
        case 1: remark = "this IP address may have been identified by Spamhaus as a virus source"; break;
        case 2: remark = "this IP address fails SPF check-up"; break;
        case 3: remark = "This IP addr. is identified as a spam source of other kind"; break;
        case 4: remark = "This IP addr. passes POP3 before SMTP auth and is eligible for SMTP relay"; break;
        default: break;
        }
        // A user recorded for this address replaces the remark chosen by number1; if none is
        // found, that remark stands.
        if (ev.logged_in == 1) {
            if (auto user = cmap_pop_before_smtp_user.get(ev.ip)) {
                remark = "This IP addr. ever used by a mail account of " + *user +
                         " passes POP3 before SMTP auth and is eligible for SMTP relay";
            }
        }
        // Reached without a remark when number1 is outside 1 to 4 and no user was found for the
        // address.
        if (remark.empty()) remark = "IP address of the sender";
    }

    // 2. Sender address.
    std::string sender = ev.from.empty() ? std::string("blank sender") : UTL_str_shorten_subject(ev.from);

    // 3. Verb.
    std::string verb = "send";
    // Automatic forwarding replaces the party and remark chosen in step 1, so this has to run
    // after it.
    if (iequal(why, "ccto")) {
        verb = "forward";
        party = "Local system";
        remark = "Due to user account setting, automated mail forwarding mechanism kicks in";
    } else if (iequal(why, "resend")) {
        verb = "re-send";
    } else if (iequal(why, "forward")) {
        verb = "forward";
    }

    // 4. Destination phrase.
    std::string destination;
    if (iequal(where, "external")) {
        destination = "to ext. account ";
        // Searches from the end, because a quoted local part may itself contain "@".
        std::size_t at = ev.to.rfind('@');
        if (ev.logged_in == 0 && at != std::string::npos) {
            std::string domain = qor::ascii_lower(UTL_str_trim_a(ev.to.substr(at + 1)));
            while (!domain.empty() && domain.back() == '>') domain.pop_back();
            if (!domain.empty() && cmap_backupmx_domains.contains(domain))
                destination = "to the MX server with higher order of priority than the present MX";
        }
    } else if (iequal(where, "local")) {
        destination = "to local account ";
    } else if (iequal(where, "unknown")) {
        destination = "to account ";
    }

    // 5. The line.
    std::string virus_note;
    // number1 only refines the virus note; when number2 is 0 a spam mark alone adds nothing here.
    if (ev.number2 != 0)
        virus_note = ev.number1 != 0 ? "(virus-infected mail+spam email message)" : "(virus-infected email message)";
    std::string path = ev.eml_path;
    // Must come before script_string_in_attribute, which would otherwise double each backslash.
    // Only this copy changes; the journal keeps the path as given.
    for (char& c : path)
        if (c == '\\') c = '/';

    std::string line;
    line += "<span title=\"" + gui_safe(remark) + "\" class=infsp>" + gui_safe(party) + "</span> ";
    line += gui_safe(verb) + "s mail as " + gui_safe(sender) + " ";
    // The browser turns each &quot; into a real quote before the script runs, so the path ends up
    // inside a double-quoted script string.
    line += "<span title=\"click to open " + gui_safe(ev.subject) +
            "\" onClick=\"javascript:MON_o_em(this,&quot;" + script_string_in_attribute(path) +
            "&quot;);\" class=emlsp>";
    line += "\xE3\x80\x8C" + UTL_str_shorten_subject(ev.subject) + virus_note + "\xE3\x80\x8D</span>";
    line += destination;
    line += "<span title=\"" + gui_safe(ev.transaction_log) + "\" class=infsp>" +
            UTL_str_shorten_subject(ev.to) + "</span>";
    line += suffix;
    return line;
}

// Gives 0 only when no log folder is set. Any other outcome gives 1, including a missing time
// stamp, a failed append or an exception, so 1 does not prove that a line was stored.
int UTL_log_write_journal(int notify, const JournalEvent& ev)
{
    if (s_log_dir.empty()) return 0;
    // Whatever is thrown below, such as std::bad_alloc, ends in the empty handler, so journal
    // trouble never interrupts the caller's mail handling.
    try {
        std::string stamp;
        if (!UTL_time_format_now_a(&stamp)) return 1;
        std::string line = UTL_log_format_journal_line(ev, stamp);
        if (!line.empty()) {
            int year = 0, month = 0, day = 0;
            // The current month picks the file; the first append of a new month creates it.
            UTL_time_get_today(&year, &month, &day);
            std::string path = UTL_log_journal_file_path(ev.type, year, month);
            if (!path.empty()) {
                // Held for the append alone: formatting is done before and the console record is
                // sent after, so neither delays other writers.
                std::lock_guard<std::mutex> g(g_journal_mutex);
                UTL_fs_append_to_file(line, path);
            }
        }
        // Does not depend on the append: the console record is sent even if the line could not be
        // stored.
        if (ev.type == kJournalSmtp && notify == 1) {
            std::string console = UTL_log_format_console_line(ev);
            if (!console.empty()) {
                std::string why, where;
                split_action(ev.action, why, where);
                UTL_gui_send_record(1, 2, iequal(where, "local") ? 1 : 0, std::move(console), std::string());
            }
        }
    } catch (...) {
    }
    return 1;
}

// Collects the positional arguments into a JournalEvent and hands it to the overload above. Many
// neighbouring parameters are strings, so the compiler cannot notice two that are swapped. The
// unnamed string before the subject is ignored but still needs an argument.
int UTL_log_write_journal(int notify, int type, std::string ip, std::string account,
                          std::string domain, std::string action, int number1, int number2,
                          std::int64_t size, int logged_in, std::string from, std::string to,
                          std::string result, std::string info, std::string eml_path,
                          std::string transaction_log, std::string /*unused*/, std::string subject)
{
    JournalEvent ev;
    ev.type = type;
    ev.ip = std::move(ip);
    ev.account = std::move(account);
    ev.domain = std::move(domain);
    ev.action = std::move(action);
    ev.number1 = number1;
    ev.number2 = number2;
    ev.size = size;
    ev.logged_in = logged_in;
    ev.from = std::move(from);
    ev.to = std::move(to);
    ev.result = std::move(result);
    ev.info = std::move(info);
    ev.eml_path = std::move(eml_path);
    ev.transaction_log = std::move(transaction_log);
    ev.subject = std::move(subject);
    return UTL_log_write_journal(notify, ev);
}

// Parses one journal line into the map and tests it against up to two key and value filters. The
// map is filled even when the filters reject the line. It is not cleared first, so entries left
// from an earlier line remain unless the same key overwrites them.
int UTL_log_match_journal_line(const std::string* line, std::map<std::string, std::string>* fields,
                               std::string key1, std::string value1, std::string key2,
                               std::string value2)
{
    if (line == nullptr || fields == nullptr) return 0;
    try {
        std::string text = UTL_str_trim_a(*line);
        int filters = (key1.empty() ? 0 : 1) + (key2.empty() ? 0 : 1);
        bool match1 = false, match2 = false;

        std::size_t pos = 0;
        // Jumps to the next opening quote; anything between fields is skipped.
        while ((pos = text.find('"', pos)) != std::string::npos) {
            // The field runs to the next double quote that is not escaped;
            // escapes are undone on the way.
            std::string body;
            std::size_t i = pos + 1;
            bool closed = false;
            for (; i < text.size(); ++i) {
                char c = text[i];
                if (c == '"') {
                    closed = true;
                    break;
                }
                if (c == '\\' && i + 1 < text.size()) {
                    // Stepping over the escaped character here keeps an escaped quote from ending
                    // the field.
                    char n = text[++i];
                    switch (n) {
                    case '\\': body += '\\'; break;
                    case '"': body += '"'; break;
                    case 'r': body += '\r'; break;
                    case 'n': body += '\n'; break;
                    case 'x': {
                        auto hex = [](char h) {
                            if (h >= '0' && h <= '9') return h - '0';
                            if (h >= 'A' && h <= 'F') return h - 'A' + 10;
                            if (h >= 'a' && h <= 'f') return h - 'a' + 10;
                            return -1;
                        };
                        // i stands on the "x", so both digits must lie within the text. For \x1B
                        // the value is 1 * 16 + 11 = 27. Otherwise the two characters stay as text
                        // and reading goes on after them.
                        if (i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
                            body += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
                            i += 2;
                        } else {
                            body += "\\x";
                        }
                        break;
                    }
                    // An unknown escape keeps its backslash, so \q is read as \q and nothing is
                    // lost.
                    default: body += '\\'; body += n; break;
                    }
                    continue;
                }
                body += c;
            }
            // A field without its closing quote, as in a cut-off line, is dropped; the fields
            // before it still count.
            if (!closed) break;
            // Continues behind the closing quote, which would otherwise be taken for the next
            // opening one.
            pos = i + 1;

            std::string key, value;
            UTL_str_split_first_a("=", body, key, value);
            // Done after unescaping, since a \xHH escape can produce any byte, including ones that
            // are not valid UTF-8.
            value = qor::utf8_sanitize(value);
            (*fields)[qor::utf8_sanitize(key)] = value;

            // A match is never taken back: if a key occurs twice, one fitting value is enough,
            // although the map keeps the last one.
            if (!key1.empty() && iequal(key, key1)) {
                if (qor::casefold_equal(value, value1) ||
                    (value1 == "send/*" && (value == "send/local" || value == "send/external")))
                    match1 = true;
            }
            if (!key2.empty() && iequal(key, key2)) {
                // Two filters are wider than equality: "success" also accepts "modified", and SPAM
                // with "1" accepts any positive number, so a stored 3 matches.
                if (qor::casefold_equal(value, value2) || (value == "modified" && value2 == "success") ||
                    (key2 == "SPAM" && value2 == "1" && UTL_str_to_int_a(value) > 0))
                    match2 = true;
            }
        }
        // Without filters every line is accepted, even one in which no field was found.
        if (filters == 0) return 1;
        if (filters == 1) return match1 ? 1 : 0;
        return match1 && match2 ? 1 : 0;
    } catch (...) {
        // The map may already hold some of the line's fields at this point.
        return 0;
    }
}
