// SMTP AUTH: the LOGIN, PLAIN and CRAM-MD5 exchanges.
#include <string>
#include <string_view>

#include "core/AppState.h"
#include "core/Journal.h"
#include "core/Text.h"
#include "message/Charset.h"
#include "platform/CaseFold.h"
#include "server/AppCmdProcessor.h"
#include "server/Authentication.h"

namespace {

// Client texts and our own Base64 answers must fit this scratch size.
constexpr std::size_t kScratch = 512;

// Strict Base64: the alphabet, then at most two "=" at the end, in groups of
// four. Text that is not Base64 is refused rather than read leniently.
bool base64_decode_strict(std::string_view text, std::string* out)
{
    if (text.size() % 4 != 0) return false;
    std::size_t eq = text.find('=');
    std::size_t body = eq == std::string_view::npos ? text.size() : eq;
    if (text.size() - body > 2) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                     c == '/';
        if (i < body ? !alpha : c != '=') return false;
    }
    *out = UTL_email_base64_decode(text);
    return true;
}

const char* const kInternalError = "Internal error";

}  // namespace

// The PLAIN response: [authzid] NUL authcid NUL passwd. 1 when both the
// name and the password were found (s_user_name, s_password set).
static int read_plain_response(AppCmdProcessor& s, const std::string& d)
{
    const std::size_t n = d.size();
    std::size_t start = 1;
    if (n > 0 && d[0] != '\0') {
        std::size_t z = d.find('\0', 1);
        if (z != std::string::npos) start = z + 1;
    }
    if (start > n) return 0;
    std::size_t end = d.find('\0', start);
    if (end == std::string::npos || end + 1 >= n) return 0;  // the password must begin before n
    std::string name = d.substr(start, end - start);
    std::size_t pend = d.find('\0', end + 1);
    std::string password = d.substr(end + 1, pend == std::string::npos ? std::string::npos : pend - end - 1);
    s.s_user_name = name;
    s.s_password = password;
    return 1;
}

int AppCmdProcessor::ESMTP_AUTH()
{
    bool checked = false;  // a login check ran: its journal line is due
    try {
        i_reply_code = 501;
        s_reply_text = kInternalError;

        // No login over an unencrypted connection unless allowed (the
        // gate writes its own AUDIT line).
        if (i_tls_on.load() == 0 && RefusePlainLoginWithoutTls() == 1) {
            i_sasl_step = 0;
            i_reply_code = 503;
            s_reply_text = "Bad sequence of commands, requires STARTTLS before sending AUTH command";
            return 1;
        }

        // AuthUserPass decides; the name was split already.
        auto check_login = [&] {
            checked = true;
            if (AuthUserPass() == 1) {
                i_reply_code = 235;
                s_reply_text = "Authentication successful";
            } else {
                i_reply_code = 535;
                s_reply_text = "Authentication credentials invalid";
                if (!s_auth_reason.empty()) s_reply_text += " (" + s_auth_reason + ")";
            }
            s_password.clear();
        };

        const std::string line = UTL_str_trim_a(s_command);  // a continuation line, whole
        if (i_sasl_step > 0 && s_arguments.empty() && (line == "*" || line.empty())) {
            // The client cancels the exchange ("*", or an empty line): 501,
            // and the next line is a command again. A CRAM-MD5 exchange must
            // not make the next exchange's password read as a digest.
            i_sasl_step = 0;
            s_auth_mechanism.clear();
            return 1;
        }

        if ((i_sasl_step == 1 || i_sasl_step == 2) && s_arguments.empty()) {
            std::string decoded;
            if (line.size() < kScratch && base64_decode_strict(line, &decoded)) {
                if (i_sasl_step == 1) {
                    s_user_name = decoded;
                    SplitUserDomain();
                    i_reply_code = 334;
                    s_reply_text = UTL_email_base64_encode("Password:");
                    i_sasl_step = 2;
                } else {
                    s_password = decoded;
                    i_sasl_step = 0;
                    check_login();
                }
            }
        } else if (i_sasl_step == 3 && s_arguments.empty()) {
            std::string decoded;
            if (!(line.size() < kScratch && base64_decode_strict(line, &decoded) && decoded.size() > 2)) {
                i_sasl_step = 0;
            } else {
                if (qor::ascii_iequal(s_auth_mechanism, "CRAM-MD5") && i_conf_account_capture.load() != 104) {
                    std::string name, digest;
                    UTL_str_split_first_a(" ", decoded, name, digest);
                    s_user_name = name;
                    s_password = digest;
                    SplitUserDomain();
                    check_login();
                } else if (read_plain_response(*this, decoded)) {
                    // Read as PLAIN, the password is a password, not a digest.
                    s_auth_mechanism.clear();
                    SplitUserDomain();
                    check_login();
                } else {
                    i_reply_code = 501;
                    s_reply_text = kInternalError;
                }
                i_sasl_step = 0;
            }
        } else {
            const std::string& a = s_arguments;
            auto begins = [&](std::string_view word) {
                return a.size() >= word.size() && qor::ascii_iequal(std::string_view(a).substr(0, word.size()), word);
            };
            // A new LOGIN or PLAIN exchange carries a password: forget the
            // mechanism of an abandoned CRAM-MD5 exchange (EHLO or "*"
            // ended it before its check could empty it).
            if (begins("LOGIN") || begins("PLAIN")) s_auth_mechanism.clear();
            if (qor::ascii_iequal(a, "LOGIN")) {
                i_reply_code = 334;
                s_reply_text = UTL_email_base64_encode("Username:");
                i_sasl_step = 1;
            } else if (begins("LOGIN ")) {
                std::string word, initial, decoded;
                UTL_str_split_first_a(" ", a, word, initial);
                if (initial.size() < kScratch && base64_decode_strict(initial, &decoded) && i_sasl_step == 0) {
                    s_user_name = decoded;
                    SplitUserDomain();
                    i_reply_code = 334;
                    s_reply_text = UTL_email_base64_encode("Password:");
                    i_sasl_step = 2;
                }
            } else if (qor::ascii_iequal(a, "PLAIN")) {
                i_reply_code = 334;
                s_reply_text.clear();
                i_sasl_step = 3;
            } else if (qor::ascii_iequal(a, "CRAM-MD5")) {
                s_auth_mechanism = "CRAM-MD5";
                std::string challenge = UTL_email_base64_encode(s_challenge);
                if (challenge.size() < kScratch) {
                    i_reply_code = 334;
                    s_reply_text = challenge;
                    i_sasl_step = 3;
                }
            } else if (begins("PLAIN ")) {
                std::string word, initial, decoded;
                UTL_str_split_first_a(" ", a, word, initial);
                if (initial.size() < kScratch && base64_decode_strict(initial, &decoded) && decoded.size() > 2 &&
                    read_plain_response(*this, decoded)) {
                    SplitUserDomain();
                    check_login();
                }
                i_sasl_step = 0;
            }
        }
    } catch (...) {
        WriteCrashReport("AppCmdProcessor::ESMTP_AUTH");
    }
    try {
        if (checked && (i_reply_code == 235 || i_reply_code == 535)) {
            bool ok = i_reply_code == 235;
            UTL_log_write_journal(1, kJournalAudit, s_client_ip, s_user_name, s_host, "login/SMTP", i_spam_code,
                                  i_tls_on.load(), 0, i_logged_in.load(), "", "", ok ? "success" : "fail",
                                  ok ? "" : s_auth_reason, "", "", "", "");
        }
    } catch (...) {
    }
    return 1;
}
