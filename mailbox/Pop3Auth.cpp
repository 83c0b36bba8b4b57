// POP3 APOP, AUTH (PLAIN, CRAM-MD5, EXTERNAL) and CAPA. The handlers only
// collect the credentials into the session's login fields; the login itself
// is AppCmdProcessor::AuthUserPass (server/Authentication.h).
#include "core/AppState.h"
#include "core/Journal.h"
#include "core/Text.h"
#include "core/Validators.h"
#include "mailbox/Pop3Commands.h"
#include "message/Charset.h"
#include "platform/CaseFold.h"
#include "server/AppCmdProcessor.h"
#include "server/Authentication.h"

namespace {

constexpr std::size_t kSaslLineMax = 512;  // SASL lines and their decoded texts stay below this

bool account_capture_on() { return i_conf_account_capture.load() == 104; }
bool ldap_on() { return APP_config_value("LDAP_INTEGRATION_ENABLED") == "YES"; }
bool cram_md5_off() { return APP_config_value("SECURITY_CRAM_MD5_ENABLED") == "NO"; }

// The AUDIT line of a successful POP3 login by APOP or AUTH.
void journal_login(AppCmdProcessor& s, const std::string& mechanism)
{
    UTL_log_write_journal(1, kJournalAudit, s.s_client_ip, s.s_user_name, s.s_host, "login/POP3", s.i_spam_code,
                          s.i_tls_on.load(), 0, s.i_logged_in.load(), "", "", "success", mechanism, "", "", "", "");
}

// Runs the login on the fields the caller filled and answers it.
void login_and_answer(AppCmdProcessor& s, const std::string& mechanism)
{
    if (s.AuthUserPass() == 1) {
        s.SendDirectMsgThread("+OK LOGIN completed successfully, please proceed\r\n");
        journal_login(s, mechanism);
    } else {
        s.SendDirectMsgThread("-ERR " + (s.s_auth_reason.empty() ? std::string("Unknown error.") : s.s_auth_reason) +
                              "\r\n");
    }
}

} // namespace

// Decodes a SASL line: the decoded bytes when the line is short enough and
// decodes to more than two bytes, else "" (refused).
std::string APP_sasl_decode_line(const std::string& line)
{
    if (line.size() >= kSaslLineMax) return std::string();
    std::string decoded = UTL_email_base64_decode(line);
    if (decoded.size() <= 2 || decoded.size() >= kSaslLineMax) return std::string();
    return decoded;
}

// The PLAIN message "authzid NUL authcid NUL password": fills user and
// password. The authorisation identity must be empty or the login name
// itself (acting for another account is not offered).
bool APP_sasl_split_plain(const std::string& decoded, std::string& user, std::string& password)
{
    const std::size_t first = decoded.find('\0');
    if (first == std::string::npos) return false;
    const std::size_t second = decoded.find('\0', first + 1);
    if (second == std::string::npos) return false;
    const std::string authzid = decoded.substr(0, first);
    user = decoded.substr(first + 1, second - first - 1);
    password = decoded.substr(second + 1);
    if (password.find('\0') != std::string::npos) return false;
    return authzid.empty() || authzid == user;
}


int AppCmdProcessor::POP_APOP(const std::string& arg)
{
    try {
        std::string name, digest;
        UTL_str_split_first_a(" ", arg, name, digest);
        std::string refusal;
        if (i_logged_in.load())
            refusal = "Already logged in.";
        else if (UTL_str_has_forbidden_chars(name, 7))
            refusal = "Invalid character(s) in username.";
        else if (name.size() > 320 || digest.size() > 40)
            refusal = "Parameter is too long.";
        else if (ldap_on())
            refusal = "APOP is disabled due to LDAP integration being turned on, try STLS and AUTH PLAIN instead.";
        else if (account_capture_on())
            refusal = "APOP is disabled due to Account/Password Capturing Mode being turned on, try STLS and AUTH "
                      "PLAIN instead.";
        if (!refusal.empty()) {
            SendDirectMsgThread("-ERR " + refusal + "\r\n");
            return 0;
        }
        s_user_name = name;
        SplitUserDomain();
        if (s_user_name.size() > 64 || s_host.size() > 255) {
            SendDirectMsgThread("-ERR Parameter is too long.\r\n");
            return 0;
        }
        s_password = qor::ascii_lower(digest);
        s_auth_mechanism.clear();
        login_and_answer(*this, "APOP");
    } catch (...) {
        WriteCrashReport("AppCmdProcessor::POP_APOP");
    }
    return 0;
}

int AppCmdProcessor::POP_AUTH(const std::string& arg)
{
    try {
        // The client's answer to a challenge.
        if (i_sasl_step == 3) {
            i_sasl_step = 0;
            const std::string decoded = APP_sasl_decode_line(arg);
            if (decoded.empty()) {
                s_auth_mechanism.clear();
                SendDirectMsgThread("-ERR Unknown error.\r\n");
                return 0;
            }
            if (qor::ascii_iequal(s_auth_mechanism, "CRAM-MD5") && !account_capture_on()) {
                std::string user, digest;
                UTL_str_split_first_a(" ", decoded, user, digest);
                s_user_name = user;
                SplitUserDomain();
                s_password = digest;
                login_and_answer(*this, "CRAM-MD5");
                return 0;
            }
            std::string user, password;
            s_auth_mechanism.clear();
            if (!APP_sasl_split_plain(decoded, user, password)) {
                SendDirectMsgThread("-ERR Unknown error.\r\n");
                return 0;
            }
            s_user_name = user;
            SplitUserDomain();
            s_password = password;
            login_and_answer(*this, "PLAIN");
            return 0;
        }

        std::string mechanism, initial;
        UTL_str_split_first_a(" ", arg, mechanism, initial);
        if (mechanism.empty()) {
            if (!account_capture_on() && !ldap_on() && !cram_md5_off())
                SendDirectMsgThread("+OK\r\nEXTERNAL\r\nPLAIN\r\nCRAM-MD5\r\n.\r\n");
            else
                SendDirectMsgThread("+OK\r\nEXTERNAL\r\nPLAIN\r\n.\r\n");
            return 0;
        }
        // A logged-in session keeps its account: a second login could leave
        // it reading one account's maildrop as another.
        if (i_logged_in.load()) {
            SendDirectMsgThread("-ERR Already logged in.\r\n");
            return 0;
        }
        if (qor::ascii_iequal(mechanism, "PLAIN")) {
            if (RefusePlainLoginWithoutTls()) {
                SendDirectMsgThread(
                    "-ERR Bad sequence of commands, requires SSL negotiation before sending AUTH command.\r\n");
                return 0;
            }
            s_auth_mechanism.clear();
            if (initial.empty()) {
                i_sasl_step = 3;
                SendDirectMsgThread("+ \r\n");
                return 0;
            }
            // The initial answer in the command itself (RFC 5034).
            i_sasl_step = 3;
            return POP_AUTH(initial);
        }
        if (qor::ascii_iequal(mechanism, "CRAM-MD5")) {
            if (ldap_on()) {
                SendDirectMsgThread("-ERR CRAM-MD5 is disabled due to LDAP integration being turned on, try STLS and "
                                    "AUTH PLAIN instead.\r\n");
                return 0;
            }
            if (account_capture_on()) {
                SendDirectMsgThread("-ERR CRAM-MD5 is disabled due to Account/Password Capturing Mode being turned "
                                    "on, try STLS and AUTH PLAIN instead.\r\n");
                return 0;
            }
            const std::string challenge = UTL_email_base64_encode(s_challenge);
            if (s_challenge.empty() || challenge.size() >= kSaslLineMax) {
                SendDirectMsgThread("-ERR Unknown error.\r\n");
                return 0;
            }
            s_auth_mechanism = "CRAM-MD5";
            i_sasl_step = 3;
            SendDirectMsgThread("+ " + challenge + "\r\n");
            return 0;
        }
        if (qor::ascii_iequal(mechanism, "EXTERNAL")) {
            std::string reason;
            bool decodes = true;
            s_user_name.clear();
            if (!initial.empty() && initial != "=") {
                const std::string decoded = APP_sasl_decode_line(initial);
                if (decoded.empty() || decoded.find('\0') != std::string::npos) decodes = false;
                s_user_name = decoded;
            }
            s_host.clear();
            if (!s_user_name.empty()) SplitUserDomain();
            int ok = 0;
            if (decodes && CheckClientCertificate(&reason) == 1) {
                s_auth_mechanism = "EXTERNAL";
                ok = AuthUserPass();
                if (!ok) reason = s_auth_reason;
            }
            s_auth_mechanism.clear();
            if (ok == 1) {
                SendDirectMsgThread("+OK Authentication successful\r\n");
                return 0;
            }
            if (!decodes) reason.clear();
            if (!reason.empty() && reason.rfind(", ", 0) != 0) reason = ", " + reason;
            SendDirectMsgThread("-ERR NO Authentication credentials invalid" + reason + "\r\n");
            return 0;
        }
        SendDirectMsgThread("-ERR Unknown error.\r\n");
    } catch (...) {
        i_sasl_step = 0;
        s_auth_mechanism.clear();
        WriteCrashReport("AppCmdProcessor::POP_AUTH");
        SendDirectMsgThread("-ERR Unknown error.\r\n");
    }
    return 0;
}

int AppCmdProcessor::POP_CAPA(const std::string& arg)
{
    (void)arg;
    const bool digests = !account_capture_on() && APP_config_value("LDAP_INTEGRATION_ENABLED") == "NO" &&
                         !cram_md5_off();
    std::string reply = "+OK Capability list follows\r\n";
    if (digests) reply += "APOP\r\n";
    if (!IsTlsActive()) reply += "STLS\r\n";  // not once the connection is encrypted
    reply += digests ? "SASL PLAIN CRAM-MD5\r\n" : "SASL PLAIN\r\n";
    reply += "TOP\r\nUSER\r\nUIDL\r\n.\r\n";
    SendDirectMsgThread(reply);
    return 0;
}
