// IMAP LOGIN, AUTHENTICATE (PLAIN, LOGIN, CRAM-MD5, EXTERNAL) and
// CAPABILITY. The handlers collect the credentials into the session's login
// fields; the login itself is AppCmdProcessor::AuthUserPass
// (server/Authentication.h). PLAIN and LOGIN pass the same plain-text gate
// as LOGIN: without TLS and with IMAP_ALLOW_LOGIN_WO_TLS off they are
// refused before the client sends its password.
#include "core/AppState.h"
#include "core/Journal.h"
#include "core/Text.h"
#include "mailbox/ImapCommands.h"
#include "mailbox/Pop3Commands.h"
#include "message/Charset.h"
#include "message/ImapArgs.h"
#include "platform/CaseFold.h"
#include "server/Authentication.h"

namespace {

bool account_capture_on() { return i_conf_account_capture.load() == 104; }
bool ldap_on() { return APP_config_value("LDAP_INTEGRATION_ENABLED") == "YES"; }

void journal_failed_login(AppCmdProcessor& s)
{
    JournalEvent e;
    e.type = kJournalAudit;
    e.ip = s.s_client_ip;
    e.account = s.s_user_name;
    e.domain = s.s_host;
    e.action = "login/IMAP";
    e.number1 = s.i_spam_code;
    e.number2 = s.i_tls_on.load();
    e.logged_in = s.i_logged_in.load();
    e.result = "fail";
    e.info = "username or password is incorrect";
    UTL_log_write_journal(1, e);
}

// Ends an exchange with the result of AuthUserPass on the fields filled.
void check_and_answer(AppCmdProcessor& s, const std::string& tag)
{
    const int ok = s.AuthUserPass();
    s.i_sasl_step = 0;
    s.s_auth_mechanism.clear();
    if (ok == 1) {
        s.SendDirectMsgThread(tag + " OK Authentication successful\r\n");
        return;
    }
    const std::string reason = s.s_auth_reason;
    s.s_password.clear();
    s.SendDirectMsgThread(tag + " NO Authentication credentials invalid" + (reason.empty() ? "" : ", " + reason) +
                          "\r\n");
}

void refuse(AppCmdProcessor& s, const std::string& tag, const std::string& reason = std::string())
{
    s.i_sasl_step = 0;
    s.s_auth_mechanism.clear();
    s.SendDirectMsgThread(tag + " NO Authentication credentials invalid" + (reason.empty() ? "" : ", " + reason) +
                          "\r\n");
}

// The plain-text gate of PLAIN and LOGIN: true when refused (answered).
bool gated(AppCmdProcessor& s, const std::string& tag)
{
    if (APP_refuse_plain_login_without_tls(s) == 0) return false;
    refuse(s, tag, std::string(kAuthInfoNeedsTls));
    return true;
}

void run_plain(AppCmdProcessor& s, const std::string& tag, const std::string& decoded)
{
    std::string user, password;
    if (decoded.empty() || !APP_sasl_split_plain(decoded, user, password) || password.empty()) {
        refuse(s, tag);
        return;
    }
    s.s_user_name = user;
    s.s_host.clear();
    s.SplitUserDomain();
    s.s_password = password;
    s.s_auth_mechanism = "PLAIN";
    check_and_answer(s, tag);
}

void run_external(AppCmdProcessor& s, const std::string& tag, const std::string& initial)
{
    bool decodes = true;
    s.s_user_name.clear();
    s.s_host.clear();
    if (!initial.empty()) {
        const std::string decoded = APP_sasl_decode_line(initial);
        if (decoded.empty()) decodes = false;
        else s.s_user_name = decoded;
    }
    if (!s.s_user_name.empty()) s.SplitUserDomain();
    std::string reason;
    int ok = 0;
    if (decodes && s.CheckClientCertificate(&reason) == 1) {
        s.s_auth_mechanism = "EXTERNAL";
        ok = s.AuthUserPass();
        if (!ok) reason = s.s_auth_reason;
    }
    s.i_sasl_step = 0;
    s.s_auth_mechanism.clear();
    if (ok == 1) {
        s.SendDirectMsgThread(tag + " OK Authentication successful\r\n");
        return;
    }
    if (!decodes) reason.clear();
    if (!reason.empty() && reason.rfind(", ", 0) != 0) reason = ", " + reason;
    s.SendDirectMsgThread(tag + " NO Authentication credentials invalid" + reason + "\r\n");
}

} // namespace

int AppCmdProcessor::IMAP_LOGIN(const std::string& tag, const std::string& args)
{
    std::string reply;
    try {
        std::string user, password;
        try {
            UTL_imap_split_arguments(' ', args, user, password);
        } catch (const std::invalid_argument&) {
            user.clear();
            password.clear();
        }
        s_user_name = user;
        s_password = password;
        s_host.clear();
        s_auth_mechanism.clear();
        if (!s_user_name.empty()) SplitUserDomain();
        if (APP_refuse_plain_login_without_tls(*this) == 1) {
            reply = tag + " NO LOGIN incorrect, perform TLS negotiation by STARTTLS before you send LOGIN command\r\n";
        } else if (AuthUserPass() == 1) {
            reply = tag + " OK LOGIN completed successfully, please proceed\r\n";
        } else {
            journal_failed_login(*this);
            const std::string reason = s_auth_reason;
            s_user_name.clear();
            s_password.clear();
            reply = tag + " NO LOGIN incorrect, access denied" + (reason.empty() ? "" : ", " + reason) + "\r\n";
        }
    } catch (...) {
        WriteCrashReport("AppCmdProcessor::IMAP_LOGIN");
        reply = tag + " NO LOGIN incorrect, access denied\r\n";
    }
    if (!IsStopping(1)) SendDirectMsgThread(reply);
    return 0;
}

void AppCmdProcessor::IMAP_AUTHENTICATE(const std::string& tag, const std::string& args)
{
    try {
        if (i_sasl_step > 0) {
            // A continuation line of the running exchange.
            const std::string line = UTL_str_trim_a(args);
            const std::string decoded = APP_sasl_decode_line(line);
            if (line == "*" || decoded.empty()) {
                refuse(*this, tag);
                return;
            }
            switch (i_sasl_step) {
            case 1:
                s_user_name = decoded;
                s_host.clear();
                SplitUserDomain();
                i_sasl_step = 2;
                SendDirectMsgThread("+ " + UTL_email_base64_encode("Password:") + "\r\n");
                return;
            case 2:
                s_password = decoded;
                s_auth_mechanism.clear();
                check_and_answer(*this, tag);
                return;
            case 3: {
                std::string user, digest;
                const std::size_t sp = decoded.rfind(' ');
                if (sp == std::string::npos) {
                    refuse(*this, tag);
                    return;
                }
                s_user_name = decoded.substr(0, sp);
                s_host.clear();
                SplitUserDomain();
                s_password = decoded.substr(sp + 1);
                s_auth_mechanism = "CRAM-MD5";
                check_and_answer(*this, tag);
                return;
            }
            case 4:
                run_plain(*this, tag, decoded);
                return;
            default:
                refuse(*this, tag);
                return;
            }
        }

        std::string mechanism, rest;
        const std::string text = UTL_str_trim_a(args);
        const std::size_t sp = text.find(' ');
        mechanism = text.substr(0, sp);
        if (sp != std::string::npos) rest = UTL_str_trim_a(text.substr(sp + 1));

        if (qor::ascii_iequal(mechanism, "CRAM-MD5") && rest.empty()) {
            if (account_capture_on()) {
                SendDirectMsgThread(tag + " NO CRAM-MD5 is disabled due to Account/Password Capturing Mode being turned "
                                          "on, try STARTTLS and AUTH PLAIN instead.\r\n");
                return;
            }
            if (ldap_on()) {
                SendDirectMsgThread(tag + " NO CRAM-MD5 is disabled due to LDAP integration being turned on, try "
                                          "STARTTLS and AUTH PLAIN instead.\r\n");
                return;
            }
            s_auth_mechanism = "CRAM-MD5";
            i_sasl_step = 3;
            SendDirectMsgThread("+ " + UTL_email_base64_encode(s_challenge) + "\r\n");
            return;
        }
        if (qor::ascii_iequal(mechanism, "PLAIN")) {
            if (gated(*this, tag)) return;
            if (rest.empty()) {
                s_auth_mechanism = "PLAIN";
                i_sasl_step = 4;
                SendDirectMsgThread("+ \r\n");
                return;
            }
            if (rest.size() > 2) {
                run_plain(*this, tag, APP_sasl_decode_line(rest));
                return;
            }
        }
        if (qor::ascii_iequal(mechanism, "LOGIN") && rest.empty()) {
            if (gated(*this, tag)) return;
            i_sasl_step = 1;
            SendDirectMsgThread("+ " + UTL_email_base64_encode("Username:") + "\r\n");
            return;
        }
        if (qor::ascii_iequal(mechanism, "EXTERNAL")) {
            run_external(*this, tag, rest == "=" ? std::string() : rest);
            return;
        }
        refuse(*this, tag);
    } catch (...) {
        i_sasl_step = 0;
        s_auth_mechanism.clear();
        WriteCrashReport("AppCmdProcessor::IMAP_AUTHENTICATE");
        SendDirectMsgThread(tag + " NO Authentication credentials invalid\r\n");
    }
}

int AppCmdProcessor::IMAP_CAPABILITY(const std::string& tag, const std::string& args)
{
    (void)args;
    const bool cram = !account_capture_on() && !ldap_on() && APP_config_value("SECURITY_CRAM_MD5_ENABLED") != "NO";
    const std::string cram_part = cram ? " AUTH=CRAM-MD5" : "";
    // Once the connection is encrypted STARTTLS is no longer on offer.
    const std::string tls_part = s_tls_crt_file.get().empty() || IsTlsActive() ? "" : " STARTTLS";
    const std::string utf8_part = APP_config_value("IMAP_UTF8_ENABLED") == "YES" ? " ENABLE UTF8=ACCEPT UTF8-USER" : "";
    std::string line;
    if (!IsTlsActive() && !APP_login_allowed_without_tls(kProtocolImap))
        line = "* CAPABILITY IMAP4rev1 UIDPLUS IDLE LOGINDISABLED";
    else
        line = "* CAPABILITY IMAP4rev1 UIDPLUS IDLE AUTH=PLAIN AUTH=LOGIN";
    line += utf8_part + cram_part + tls_part + "\r\n";
    SendDirectMsgThread(line + tag + " OK CAPABILITY completed successfully\r\n");
    return 0;
}
