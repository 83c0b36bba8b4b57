// Content-Type and Content-Disposition parameters.

#include "message/MimeParams.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "core/AppState.h"
#include "core/Text.h"
#include "core/Trace.h"
#include "message/Charset.h"
#include "platform/Utf16.h"

namespace {

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && qor::ascii_iequals(text.substr(0, prefix.size()), prefix);
}

// The bound is written as a sum because text.size() - word.size() would wrap for a text shorter
// than the word.
bool contains_nocase(std::string_view text, std::string_view word) {
    for (std::size_t i = 0; i + word.size() <= text.size(); ++i)
        if (qor::ascii_iequals(text.substr(i, word.size()), word)) return true;
    return false;
}

// Changes only A-Z, whatever the locale, so the bytes of multi-byte characters pass through
// untouched.
std::string lower_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Removes parenthesised comments (nested, with backslash escapes) that stand
// outside double quotes and apart from a token.
std::string strip_comments(std::string_view v) {
    std::string out;
    out.reserve(v.size());
    bool quoted = false;
    int depth = 0;
    for (std::size_t i = 0; i < v.size(); ++i) {
        const char c = v[i];
        if (depth > 0) {
            // A backslash hides the next character, so "\)" does not close the comment. Double
            // quotes have no meaning in here.
            if (c == '\\') ++i;
            else if (c == '(') ++depth;
            else if (c == ')') --depth;
            continue;
        }
        if (quoted) {
            out += c;
            // The escape and its character are copied together, so an escaped quote does not end
            // the quoted part. The backslash stays in, because raw_parameters() is the one that
            // resolves it.
            if (c == '\\' && i + 1 < v.size()) out += v[++i];
            else if (c == '"') quoted = false;
            continue;
        }
        if (c == '"') quoted = true;
        // A "(" that follows a token directly ("report(1).pdf", as some
        // senders write names without quotes) is text, not a comment.
        const char before = out.empty() ? ' ' : out.back();
        // The test looks at the last character kept, not the last one read, so of two comments in
        // a row after a blank both are dropped.
        if (c == '(' && (before == ' ' || before == '\t' || before == ';' || before == '"' || before == '=')) {
            depth = 1;
            continue;
        }
        out += c;
    }
    return out;
}

bool is_white(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// %-escapes every byte of an unencoded RFC 2231 piece that may not stand as
// it is in an encoded one.
std::string percent_escape(std::string_view s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (char ch : s) {
        // Unsigned, so that c >> 4 stays within 0..15 for bytes above 127; a negative char would
        // index outside the hex table.
        const auto c = static_cast<unsigned char>(ch);
        // The apostrophe and "%" are not in this list: left bare they would read as a charset
        // delimiter or as an escape. "a b'" becomes "a%20b%27".
        const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           c == '-' || c == '.' || c == '_' || c == '~' || c == '!' || c == '#' ||
                           c == '$' || c == '&' || c == '+' || c == '^' || c == '`' || c == '|';
        if (plain) {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// The name still carries its RFC 2231 stars here, while the value has already lost its quotes and
// escapes.
struct RawParam {
    std::string name, value;
};

// The "name=value" items after the type, quotes honoured.
std::vector<RawParam> raw_parameters(std::string_view v, std::size_t pos) {
    std::vector<RawParam> out;
    while (pos < v.size()) {
        while (pos < v.size() && (is_white(v[pos]) || v[pos] == ';')) ++pos;
        if (pos >= v.size()) break;
        std::size_t name_begin = pos;
        while (pos < v.size() && v[pos] != '=' && v[pos] != ';') ++pos;
        std::string name = UTL_str_trim_a(v.substr(name_begin, pos - name_begin));
        // pos stays on the ";", which the skipping loop at the top then consumes.
        if (pos >= v.size() || v[pos] == ';') continue;  // no "=": not a parameter
        ++pos;  // "="
        while (pos < v.size() && is_white(v[pos])) ++pos;
        std::string value;
        if (pos < v.size() && v[pos] == '"') {
            ++pos;
            while (pos < v.size() && v[pos] != '"') {
                // Drops the backslash and takes the next character literally, so an escaped quote
                // becomes part of the value. A missing closing quote lets the value run to the end
                // of the text.
                if (v[pos] == '\\' && pos + 1 < v.size()) ++pos;
                value += v[pos++];
            }
            if (pos < v.size()) ++pos;  // closing quote
            while (pos < v.size() && v[pos] != ';') ++pos;  // junk after the quotes
        } else {
            std::size_t value_begin = pos;
            while (pos < v.size() && v[pos] != ';') ++pos;
            // An unquoted value ends only at ";", so name=my file.pdf keeps its inner blank.
            value = UTL_str_trim_a(v.substr(value_begin, pos - value_begin));
        }
        if (!name.empty()) out.push_back({std::move(name), std::move(value)});
    }
    return out;
}

// Which parameter items make up the file name.
enum class NameParam { Disposition, ContentType };

// Appends to *out, so a caller who wants just the name passes an empty string. A header without a
// name also returns 1 and leaves *out alone; the return value does not tell whether a name was
// found.
int get_filename(const std::string& value, std::string* out, NameParam which) {
    if (out == nullptr) return 0;
    const MimeParameters parsed = UTL_email_parse_mime_parameters(value);
    const MimeParameter* p = parsed.find(which == NameParam::Disposition ? "filename" : "name");
    if (p == nullptr) return 1;
    // Extended values have their own decoding and must not go through the encoded-word and
    // apostrophe checks below.
    if (p->extended) {
        *out += UTL_email_mime_parameter_text(*p);
        return 1;
    }
    *out += p->value;
    if (out->size() > 2) {
        if (out->find("=?") != std::string::npos)
            UTL_email_decode_encoded_words(out);
        else if (out->find('\'') != std::string::npos)
            UTL_email_decode_rfc2231_value(out, 1);
    }
    return 1;
}

}  // namespace

// An extended or joined entry wins over a plain one wherever it stands: filename="a.txt";
// filename*=utf-8''b.txt yields the second. Among plain duplicates the first wins. The pointer
// refers into params, so it lasts no longer than that list stays unchanged.
const MimeParameter* MimeParameters::find(std::string_view name) const {
    const MimeParameter* plain = nullptr;
    for (const MimeParameter& p : params) {
        if (!qor::ascii_iequals(p.name, name)) continue;
        if (p.extended || p.joined) return &p;
        if (plain == nullptr) plain = &p;
    }
    return plain;
}

// Works in two passes: the first stores plain parameters and collects the starred pieces by base
// name, the second joins each group. Joining has to wait, since pieces can arrive in any order and
// one encoded piece changes how the others are written.
MimeParameters UTL_email_parse_mime_parameters(std::string_view value) {
    MimeParameters result;
    const std::string v = strip_comments(value);
    std::size_t semi = v.find(';');
    // Without a ";" semi is npos and substr takes the whole text as the type.
    result.type = UTL_str_trim_a(std::string_view(v).substr(0, semi));
    if (semi == std::string::npos) return result;

    // RFC 2231 pieces of one base name, by section number.
    struct Pieces {
        // An index rather than a pointer, because params keeps growing while pieces are collected
        // and may reallocate.
        std::size_t slot;  // index in result.params
        // The map sorts by number, so "name*1" written before "name*0" still joins second. A bare
        // "name*" has the key -1 and comes ahead of both.
        std::map<long, std::pair<std::string, bool>> sections;  // number -> (value, encoded)
    };
    std::vector<std::pair<std::string, Pieces>> groups;  // lower-cased base name -> pieces

    for (RawParam& raw : raw_parameters(v, semi + 1)) {
        const std::size_t star = raw.name.find('*');
        if (star == std::string::npos || star == 0) {
            result.params.push_back({raw.name, raw.value, false, false});
            continue;
        }
        std::string base = raw.name.substr(0, star);
        std::string rest = raw.name.substr(star + 1);  // "", "0", "0*", "1", ...
        bool encoded = false;
        long section = -1;
        if (rest.empty()) {
            encoded = true;  // "name*": one extended value
        } else {
            if (rest.back() == '*') {
                encoded = true;
                rest.pop_back();
            }
            // The limit of four digits keeps std::stol below from overflowing and throwing.
            // "name*x" and "name*12345" stay as plain parameters under their full names.
            if (rest.empty() || rest.size() > 4 || rest.find_first_not_of("0123456789") != std::string::npos) {
                result.params.push_back({raw.name, raw.value, false, false});  // not an RFC 2231 name
                continue;
            }
            section = std::stol(rest);
        }
        std::string key = lower_ascii(base);
        auto g = std::find_if(groups.begin(), groups.end(), [&](const auto& e) { return e.first == key; });
        if (g == groups.end()) {
            // Reserves the place of the first piece, so the joined parameter keeps its position in
            // the list; its value is filled in by the second pass.
            result.params.push_back({base, std::string(), false, true});
            groups.push_back({key, Pieces{result.params.size() - 1, {}}});
            g = groups.end() - 1;
        }
        // emplace does nothing when the number is already there, so the first of two equal
        // sections wins.
        g->second.sections.emplace(section, std::make_pair(std::move(raw.value), encoded));
    }

    for (auto& [key, pieces] : groups) {
        MimeParameter& p = result.params[pieces.slot];
        bool any_encoded = false;
        for (const auto& [n, piece] : pieces.sections)
            if (piece.second) any_encoded = true;
        p.extended = any_encoded;
        p.joined = true;
        std::string joined;
        bool first = true;
        for (const auto& [n, piece] : pieces.sections) {
            if (!any_encoded) {
                joined += piece.first;
            } else if (first && !piece.second) {
                // With any piece encoded, the joined value must have the charset'language'text
                // form. A plain "a b" followed by an encoded "%20c" gives "''a%20b%20c", with both
                // prefix fields empty.
                joined += "''" + percent_escape(piece.first);  // no charset given
            } else {
                // Plain pieces are escaped so that the later decoding gives them back unchanged:
                // "50%" goes in as "50%25".
                joined += piece.second ? piece.first : percent_escape(piece.first);
            }
            first = false;
        }
        p.value = std::move(joined);
    }
    return result;
}

std::string UTL_email_mime_parameter_text(const MimeParameter& param) {
    std::string text = param.value;
    if (param.extended) {
        // A value without a known charset keeps its %-escapes undone as bytes.
        std::string decoded = text;
        UTL_email_decode_rfc2231_value(&decoded, 1);
        // An unchanged text is taken to mean that the decoder did not convert it; the escapes are
        // then undone here by hand.
        if (decoded == text) {
            std::size_t q1 = text.find('\'');
            std::size_t q2 = q1 == std::string::npos ? q1 : text.find('\'', q1 + 1);
            // The text proper starts after the second apostrophe. With fewer than two there is no
            // prefix to skip, and the value is returned as it stands.
            if (q2 != std::string::npos) {
                std::string bytes;
                for (std::size_t i = q2 + 1; i < text.size(); ++i) {
                    // Both digits must exist and be hexadecimal, which also keeps std::stoi from
                    // throwing. Any other "%" is kept, so "100%" stays "100%".
                    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
                        bytes += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
                        i += 2;
                    } else {
                        bytes += text[i];
                    }
                }
                // The bytes have no known charset, so they go through the sanitizer before being
                // returned as text.
                decoded = qor::utf8_sanitize(bytes);
            }
        }
        return decoded;
    }
    if (text.find("=?") != std::string::npos) UTL_email_decode_encoded_words(&text);
    return text;
}

int UTL_email_get_charset_from_content_type(std::string content_type, std::string* out) {
    if (out == nullptr) return 0;
    *out = "utf-8";
    // The default is already in *out, so a return of 0 from here on still leaves a usable charset.
    // A type other than text/ gets the default even when it carries a charset parameter.
    if (!starts_with_nocase(content_type, "text/")) return 0;
    const MimeParameters parsed = UTL_email_parse_mime_parameters(content_type);
    const MimeParameter* p = parsed.find("charset");
    if (p == nullptr) return 0;
    *out = UTL_str_trim_w(lower_ascii(p->value));
    return 1;
}

int UTL_email_get_filename_from_content_disposition(std::string disposition, std::string* out) {
    try {
        return get_filename(disposition, out, NameParam::Disposition);
    } catch (...) {
        // Parsing and decoding may throw, for instance on lack of memory; callers see only 0. *out
        // may have been extended by then.
        return 0;
    }
}

int UTL_email_get_filename_from_content_type(std::string content_type, std::string* out) {
    try {
        return get_filename(content_type, out, NameParam::ContentType);
    } catch (...) {
        UTL_log_trace("<TRACE> UTL_email_get_filename_from_content_type()");  // only at DEBUG_LEVEL > 0
        return 0;
    }
}

int UTL_email_patch_charset_from_content_type(std::string content_type, std::string* out,
                                              const std::string& new_charset) {
    // A text that contains "charset" cannot be empty, so content_type[0] below is a real
    // character.
    if (out == nullptr || new_charset.empty() || !contains_nocase(content_type, "charset")) return 0;
    try {
        // Built apart and appended at the end, so an exception during the rebuild leaves *out as
        // it was.
        std::string result;
        std::string type, params;
        UTL_str_split_first_w(";", content_type, type, params);
        if (content_type[0] == ' ' || content_type[0] == '\t') {
            // A folded line that holds only parameters.
            result += ' ';
            // Overrides what the split gave, which would have taken the first parameter for the
            // type. The first blank is dropped because a single space has just been written in its
            // place, so a leading tab becomes a space.
            params = content_type.substr(1);
        } else {
            result += type;
            result += "; ";
        }
        StringArray items;
        UTL_str_tokenize_w(";", params, items);
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (i > 0) result += "; ";
            std::string name, value;
            UTL_str_split_first_w("=", items[i], name, value);
            // Only the charset items are rewritten, keeping the name's own spelling; the others
            // are copied whole rather than rebuilt from name and value.
            if (qor::ascii_iequals(name, "charset"))
                result += name + "=" + new_charset;
            else
                result += items[i];
        }
        std::string trimmed = UTL_str_trim_w(content_type);
        // The loop writes separators only between items, so a closing ";" has to be put back.
        // Testing the trimmed copy finds it even with blanks after it.
        if (!trimmed.empty() && trimmed.back() == ';') result += ';';
        *out += result;
        return 1;
    } catch (...) {
        UTL_log_trace("<TRACE> UTL_email_patch_charset_from_content_type()");  // only at DEBUG_LEVEL > 0
        return 0;
    }
}
