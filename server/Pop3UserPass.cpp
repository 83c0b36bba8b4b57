// POP3 USER and PASS: the login by name and password. USER stores the name,
// PASS the password and runs the login check (server/Authentication.h).
// Both answer with one line of their own.
#include "core/AppState.h"
#include "core/Journal.h"
#include "core/Validators.h"
#include "server/AppCmdProcessor.h"
#include "server/Authentication.h"

namespace {

constexpr std::size_t kMaxUserOrPassword = 80;  // bytes

void write_pop3_audit(AppCmdProcessor& s, const char* result)
{
    JournalEvent e;
    e.type = kJournalAudit;
    e.ip = s.s_client_ip;
    e.account = s.s_user_name;
    e.domain = s.s_host;
    e.action = "login/POP3";
    e.number1 = s.i_spam_code;
    e.number2 = s.i_tls_on.load();
    e.logged_in = s.i_logged_in.load();
    e.result = result;
    UTL_log_write_journal(1, e);
}

}  // namespace

int AppCmdProcessor::CMD_USER()
{
    try {
        std::string status = "-ERR";
        std::string text;
        const std::string& argument = s_arguments;
        if (i_logged_in.load() == 1) {
            text = "Already logged in.";
        } else {
            if (UTL_str_has_forbidden_chars_utf8(argument, 7)) {
                text = "Invalid character(s) in username.";
            } else if (argument.size() <= kMaxUserOrPassword) {
                s_user_name = argument;
                SplitUserDomain();
                status = "+OK";
                text = "User name OK, need password.";
            } else {
                text = "Username is too long.";
            }
            // Without TLS while TLS is required the name is forgotten (so a
            // following PASS cannot log in) and the refusal journalled. A
            // session already logged in keeps its name.
            if (RefusePlainLoginWithoutTls()) {
                status = "-ERR";
                text = "Bad sequence of commands, requires SSL negotiation before sending USER command.";
            }
        }
        SendDirectMsgThread(status + " " + text + "\r\n");
    } catch (...) {
        WriteCrashReport("AppCmdProcessor::CMD_USER");
    }
    return 0;
}

int AppCmdProcessor::CMD_PASS()
{
    try {
        std::string status = "-ERR";
        std::string text;
        const std::string argument = s_arguments;
        if (i_logged_in.load() == 1) {
            text = "Already logged in.";
        } else if (argument.size() <= kMaxUserOrPassword) {
            // A password sent in clear where TLS is required is never
            // checked: without a name the login is refused for its name.
            if (i_tls_on.load() == 0 && !APP_login_allowed_without_tls(i_protocol)) s_user_name.clear();
            s_password = argument;
            if (AuthUserPass() == 1) {
                write_pop3_audit(*this, "success");
                status = "+OK";
                text = "User logged in.";
                i_logged_in = 1;
            } else {
                write_pop3_audit(*this, "fail");
                if (IsStopping(1)) return 0;
                if (!s_auth_reason.empty()) text = "(" + s_auth_reason + ")";
            }
        } else {
            text = "Password is too long.";
        }
        SendDirectMsgThread(status + " " + text + "\r\n");
    } catch (...) {
        WriteCrashReport("AppCmdProcessor::CMD_PASS");
    }
    return 0;
}

void APP_register_auth_handlers()
{
    if (CommandRow* row = APP_find_command_row(kProtocolPop3, "USER"))
        row->handler = [](AppCmdProcessor& s, const SessionCommand&) { return s.CMD_USER(); };
    if (CommandRow* row = APP_find_command_row(kProtocolPop3, "PASS"))
        row->handler = [](AppCmdProcessor& s, const SessionCommand&) { return s.CMD_PASS(); };
    // The maildrop lock lasts as long as the connection, whichever way it ends.
    AppCmdProcessor::RegisterConnectionEndAction([](AppCmdProcessor& s) {
        if (s.i_protocol == kProtocolPop3) s.ReleaseMaildrop(true);
    });
}
