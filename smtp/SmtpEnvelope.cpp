// SMTP envelope parsing and the MAIL FROM handler.
#include "smtp/SmtpEnvelope.h"

#include <cstdint>

#include "config/IpAccess.h"
#include "core/Text.h"
#include "core/Validators.h"
#include "delivery/Spf.h"
#include "platform/CaseFold.h"
#include "server/AppCmdProcessor.h"

namespace {

// Splits at runs of `sep`, dropping empty pieces.
std::vector<std::string> split_runs(const std::string& text, char sep)
{
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i] == sep) ++i;
        std::size_t j = i;
        while (j < text.size() && text[j] != sep) ++j;
        // Here j equals i only when the text ends in separators, as in "a b  ", where the last
        // pass finds nothing left to push.
        if (j > i) out.push_back(text.substr(i, j - i));
        i = j;
    }
    return out;
}

// Compares keys one by one, ignoring ASCII case, and returns the first match in map order. A
// missing key and an empty value look the same to the caller, so in the send-as check an absent
// setting is neither "0" nor "1" and restricts nothing.
std::string account_value(const std::map<std::string, std::string>& account, std::string_view key)
{
    for (const auto& [k, v] : account)
        if (qor::ascii_iequal(k, key)) return v;
    return {};
}

const char* const kSenderRefused = "Sender (reverse path) email address is not accepted";

}  // namespace

bool UTL_smtp_has_control_chars(const std::string& text)
{
    // The loop variable must be unsigned: where plain char is signed, the bytes of UTF-8 text from
    // 0x80 up would be negative, pass the "< 0x20" test and make every non-ASCII address count as
    // holding control characters.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

int UTL_smtp_parse_parameters(const std::string& text, SmtpParameters* params)
{
    std::string t = UTL_str_trim_a(text);
    if (params == nullptr || t.size() <= 1) return 0;
    for (const std::string& token : split_runs(t, ' ')) {
        // For example "SIZE=100" gives the pieces "SIZE" and "100", while "A==B=C" gives "A", "B"
        // and "C", of which the first two are used.
        std::vector<std::string> pieces = split_runs(token, '=');
        if (pieces.empty()) continue;  // a token made only of "="
        std::string key = qor::ascii_upper(pieces[0]);
        std::string value = pieces.size() > 1 ? pieces[1] : std::string();
        (*params)[key] = value;
    }
    return 1;
}

int UTL_smtp_parse_path(std::string path, std::string* address, std::string* rest, SmtpParameters* params)
{
    std::string dummy_address, dummy_rest;
    // Null outputs are pointed at local strings, so the code below can write through both pointers
    // without further tests.
    if (address == nullptr) address = &dummy_address;
    if (rest == nullptr) rest = &dummy_rest;
    std::size_t gt = path.rfind('>');
    // With "<a@b> SIZE=5" the last ">" is at index 4 of 12 characters, so 7 follow it and the
    // parameters start at index 6. Requiring more than one following character keeps gt + 2 inside
    // the string. A bare "<>" has its ">" at index 1 and is not cut here.
    if (gt != std::string::npos && gt >= 2) {
        // The parameters start after the blank that follows the ">".
        if (path.size() - gt - 1 > 1 && params != nullptr) UTL_smtp_parse_parameters(path.substr(gt + 2), params);
        path.erase(gt + 1);
    }
    path = UTL_str_trim_a(path);
    rest->clear();
    if (path.size() < 3) return 0;

    std::size_t lt = path.find('<');
    // Drops whatever stands before the first "<", such as a display name or a blank after the
    // colon.
    if (lt != std::string::npos) path.erase(0, lt);
    if (path.size() >= 2 && path.front() == '<' && path.back() == '>') {
        std::string inner = UTL_str_trim_a(std::string_view(path).substr(1, path.size() - 2));
        // Every comma-separated piece; a source route "@r1,@r2:" before the
        // address is dropped by taking the text after the first ":".
        std::size_t start = 0;
        // The "<=" allows a last round with start equal to the size, as after a trailing comma;
        // substr then gives an empty piece instead of throwing.
        while (start <= inner.size()) {
            std::size_t comma = inner.find(',', start);
            std::string piece = inner.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            std::string before, after;
            UTL_str_split_first_a(":", piece, before, after);
            // In "@r1,@r2:a@b" the first piece has no ":" and stays "@r1"; the second is cut at
            // its ":" and leaves "a@b" as the candidate.
            std::string candidate = after.empty() ? before : after;
            std::string left, right;
            UTL_str_split_first_a(" ", candidate, left, right);
            if (UTL_str_is_email_address_a(left) && !UTL_smtp_has_control_chars(left)) {
                *address = left;
                *rest = right;
                return 1;
            }
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
        return 0;
    }
    // Without brackets nothing separates the address from what follows, so the whole trimmed text
    // has to pass as one address, and *rest stays empty.
    if (path.find('<') == std::string::npos && path.find('>') == std::string::npos &&
        UTL_str_is_email_address_a(path) && !UTL_smtp_has_control_chars(path)) {
        *address = path;
        return 1;
    }
    return 0;
}

// Starts from a refusal: the reply is 550 until one of three branches raises it to 250, so an
// early return refuses without further work. The results stay in members that ESMTP_RCPT reads
// later, among them s_reverse_path, i_spam_code, i_spf_result and i_send_as_violation. The return
// value is 1 on every path; the outcome is in i_reply_code.
int AppCmdProcessor::ESMTP_MAIL()
{
    try {
        i_alt_address_given = 0;
        i_reply_code = 550;
        s_reply_text = kSenderRefused;
        ESMTP_ZZZZ_ResetSMTPtransaction();

        // A sender that never said EHLO or HELO.
        if (i_ehlo_checked == 0 && i_spam_code == 0 && i_logged_in.load() == 0 && i_trusted == 0 &&
            APP_config_value("SPAM_EHLO_TEST_ENABLED") == "YES") {
            // A nonzero code here also switches off the SPF check below, which runs only while
            // i_spam_code is 0. The blacklist check can still overwrite it.
            i_spam_code = 4;
            s_spam_tag = "Spam-NO-EHLO-Name ";
        }

        if (s_arguments.size() < 5 || !qor::ascii_iequal(std::string_view(s_arguments).substr(0, 5), "FROM:"))
            return 1;
        const std::string after = s_arguments.substr(5);
        // A control character in an envelope address would end up in queue
        // control files and journals; such a MAIL line is refused whole.
        if (UTL_smtp_has_control_chars(after)) {
            i_reply_code = 553;
            s_reply_text = std::string(kSenderRefused) + ", address may include control character(s)";
            return 1;
        }

        SmtpParameters params;
        std::string address, rest;
        if (UTL_smtp_parse_path(after, &address, &rest, &params)) {
            std::string local, domain;
            UTL_str_split_first_raw_a("@", address, local, domain);
            if (UTL_str_has_forbidden_chars(local, 5)) {
                i_reply_code = 553;
                s_reply_text = std::string(kSenderRefused) +
                               ", username (local-part) may include invalid character(s)";
                return 1;
            }
            // When either half is empty the reply stays at the initial 550 and s_reverse_path is
            // not set here.
            if (!local.empty() && !domain.empty()) {
                i_reply_code = 250;
                s_reply_text = "Ok";
                s_reverse_path = address;
                s_reverse_path_wide = address;
                auto alt = params.find("ALT-ADDRESS");
                if (i_utf8_smtp == 1 && alt != params.end()) {
                    i_alt_address_given = 1;
                    s_alt_address_wide = alt->second;
                    s_reverse_path_alt = alt->second;
                }
            }

            // SPF for senders that are neither logged in nor trusted.
            std::string checked_domain = domain;
            if (APP_config_value("SPF_ENABLED") == "YES" && i_spam_code == 0 && i_logged_in.load() == 0 &&
                i_trusted == 0 && !domain.empty()) {
                int counter = 0;
                std::string record;
                i_spf_result = UTL_spf_check_host(domain, s_client_ip, &record, counter);
                // The second look-up runs only when the first did not pass. Its result replaces
                // the first one, and checked_domain moves along with it, so the blacklist test
                // below then looks at the alternative address's domain.
                if (i_utf8_smtp == 1 && i_spf_result < 1 && !s_reverse_path_alt.empty()) {
                    std::string alt_local, alt_domain;
                    UTL_str_split_first_raw_a("@", s_reverse_path_alt, alt_local, alt_domain);
                    checked_domain = alt_domain;
                    i_spf_result = UTL_spf_check_host(alt_domain, s_client_ip, &record, counter);
                }
                // Only 0 marks the message as spam; 1 is a pass and any other value is just
                // reported as undetermined. The reply code is left alone here: ESMTP_RCPT acts on
                // the spam code, and a result of 1 spares the sender its grey listing.
                if (i_spf_result == 0) {
                    s_spam_tag = "SPF-Failure ";
                    i_spam_code = 2;
                    s_spf_text = "this IP address fails SPF check-up (condition=" + record + ")";
                } else if (i_spf_result == 1) {
                    s_spf_text = "this IP address passes SPF check-up (condition=" + record + ")";
                } else {
                    s_spf_text =
                        "Unable to verify this IP address for SPF check-up, sender domain may not have SPF "
                        "record in its DNS";
                }
            }

            // A sender domain on the BLACK list replaces any other mark.
            if (!cmap_black_domains.empty() && is_ip_allowed(qor::kIpCheckBlackDomain, checked_domain) == 1) {
                s_spam_tag = "Spam-Blacklist ";
                i_spam_code = 5;
            }

            // Send-as: which local parts a logged-in account may use.
            if (i_logged_in.load() != 0) {
                std::string enabled = account_value(cmap_account, "SMTP_SEND_AS_ENABLED");
                std::string whom = account_value(cmap_account, "SMTP_SEND_AS_WHOM");
                bool same = qor::casefold_compare(local, s_user_name) == 0;
                // With "0" only the account's own name may be used as local part. With "1" and a
                // non-empty list, the own name or a listed one may be used. Anything else sets no
                // violation. MAIL is still answered normally; ESMTP_RCPT refuses the recipients.
                if (enabled == "0") {
                    if (!same) i_send_as_violation = 1;
                } else if (enabled == "1" && !whom.empty() && !same) {
                    StringArray list;
                    UTL_str_tokenize_w(",", whom, list);
                    if (!list.empty()) {
                        // Assumes a violation first and lets any matching entry clear it, so the
                        // position in the list does not matter.
                        i_send_as_violation = 1;
                        for (const std::string& entry : list)
                            if (qor::casefold_compare(entry, local) == 0) i_send_as_violation = 0;
                    }
                }
            }
        } else if (i_trusted != 0) {
            i_reply_code = 250;
            s_reply_text = "Ok";
            // A trusted client is accepted even without a usable address, under a sender made from
            // the white-list name and its IP address. This branch precedes the null-path one, so a
            // trusted client's "<>" ends up here.
            s_reverse_path = s_white_list_name.get() + "@" + s_client_ip;
            s_reverse_path_wide = s_reverse_path;
        } else if (after == "<>" || after.empty() || after.rfind("<> ", 0) == 0) {
            // The null reverse path of bounces, with or without parameters.
            if (after.size() > 2) UTL_smtp_parse_parameters(after.substr(3), &params);
            i_reply_code = 250;
            s_reply_text = "Ok";
            // The placeholder keeps s_reverse_path non-empty; ESMTP_RCPT takes an empty one as
            // RCPT before MAIL and answers 503.
            s_reverse_path = "do-not-reply-empty-mail-from@" + s_client_ip;
            s_reverse_path_wide = s_reverse_path;
        } else {
            s_reply_text = std::string(kSenderRefused) + ", unable to parse MAIL command";
        }

        // A declared size above the limit is refused before any data come.
        auto size = params.find("SIZE");
        // Applies to every accepted branch above, since all of them share params. A limit of 0 or
        // less turns the check off.
        if (i_reply_code == 250 && size != params.end() && n_max_message_size > 0) {
            std::string digits = UTL_str_trim_a(size->second);
            bool numeric = UTL_str_is_digits_a(digits);
            // Eighteen digits always fit in a long long, so longer numbers count as too large
            // without being converted; std::stoll would throw on one beyond 9223372036854775807.
            if (numeric && (digits.size() > 18 || std::stoll(digits) > static_cast<int64_t>(n_max_message_size))) {
                // The reset comes before the reply is set, so that 552 and its text are what
                // remain.
                ESMTP_ZZZZ_ResetSMTPtransaction();
                i_reply_code = 552;
                s_reply_text = "Message size exceeds fixed maximum message size";
            }
        }
    } catch (...) {
        WriteCrashReport("AppCmdProcessor::ESMTP_MAIL");
    }
    return 1;
}
