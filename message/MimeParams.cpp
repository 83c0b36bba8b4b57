// Content-Type and Content-Disposition parameters.

#include "message/MimeParams.h"

#include "config/AppState.h"
#include "core/Text.h"
#include "core/Trace.h"
#include "message/Charset.h"

namespace {

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && qor::ascii_iequals(text.substr(0, prefix.size()), prefix);
}

bool contains_nocase(std::string_view text, std::string_view word) {
    for (std::size_t i = 0; i + word.size() <= text.size(); ++i)
        if (qor::ascii_iequals(text.substr(i, word.size()), word)) return true;
    return false;
}

// The parameters of a header value: the text after its first ";", split at
// every ";" into trimmed, non-empty items.
StringArray parameter_items(const std::string& value) {
    std::string type, params;
    UTL_str_split_first_w(";", value, type, params);
    StringArray items;
    UTL_str_tokenize_w(";", params, items);
    return items;
}

std::string lower_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Which parameter items make up the file name.
enum class NameParam { Disposition, ContentType };

int get_filename(const std::string& value, std::string* out, NameParam which) {
    if (out == nullptr) return 0;
    StringArray items = parameter_items(value);

    struct Item {
        std::string name, value;
    };
    std::vector<Item> found;
    bool has_extended = false;
    for (const std::string& item : items) {
        Item it;
        UTL_str_split_first_w("=", item, it.name, it.value);
        bool take = which == NameParam::Disposition ? starts_with_nocase(it.name, "filename")
                                                    : qor::ascii_iequals(it.name, "name");
        if (!take) continue;
        if (starts_with_nocase(it.name, "filename*")) has_extended = true;
        found.push_back(std::move(it));
    }
    // A sender that gives both the plain "filename" (a fall-back for old
    // readers) and the RFC 2231 "filename*" forms means the latter; joining
    // the two would give a name that is neither.
    for (Item& it : found) {
        if (has_extended && !starts_with_nocase(it.name, "filename*")) continue;
        UTL_str_strip_quotes_w(it.value);
        *out += it.value;
    }

    if (out->size() > 2) {
        if (out->find("=?") != std::string::npos)
            UTL_email_decode_encoded_words(out);
        else if (out->find('\'') != std::string::npos)
            UTL_email_decode_rfc2231_value(out, 1);
    }
    return 1;
}

}  // namespace

int UTL_email_get_charset_from_content_type(std::string content_type, std::string* out) {
    if (out == nullptr) return 0;
    *out = "utf-8";
    if (!starts_with_nocase(content_type, "text/")) return 0;
    for (const std::string& item : parameter_items(content_type)) {
        std::string name, value;
        UTL_str_split_first_w("=", item, name, value);
        if (!qor::ascii_iequals(name, "charset")) continue;
        UTL_str_strip_quotes_w(value);
        *out = UTL_str_trim_w(lower_ascii(value));
        return 1;
    }
    return 0;
}

int UTL_email_get_filename_from_content_disposition(std::string disposition, std::string* out) {
    try {
        return get_filename(disposition, out, NameParam::Disposition);
    } catch (...) {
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
    if (out == nullptr || new_charset.empty() || !contains_nocase(content_type, "charset")) return 0;
    try {
        std::string result;
        std::string type, params;
        UTL_str_split_first_w(";", content_type, type, params);
        if (content_type[0] == ' ' || content_type[0] == '\t') {
            // A folded line that holds only parameters.
            result += ' ';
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
            if (qor::ascii_iequals(name, "charset"))
                result += name + "=" + new_charset;
            else
                result += items[i];
        }
        std::string trimmed = UTL_str_trim_w(content_type);
        if (!trimmed.empty() && trimmed.back() == ';') result += ';';
        *out += result;
        return 1;
    } catch (...) {
        UTL_log_trace("<TRACE> UTL_email_patch_charset_from_content_type()");  // only at DEBUG_LEVEL > 0
        return 0;
    }
}
