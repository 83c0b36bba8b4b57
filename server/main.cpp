// QorMailServer: the mail service ("--svc"), a one-shot administrative switch,
// or the administration console, chosen by the command line alone.
#include "server/AppSrvListener.h"
#include "delivery/Antivirus.h"
#include "delivery/LoginBans.h"
#include "delivery/OutboxSlots.h"
#include "mailbox/ImapCommands.h"
#include "mailbox/Pop3Commands.h"
#include "server/Authentication.h"
#include "server/ProcessEntry.h"
#include "server/SessionTls.h"
#include "server/Watchers.h"
#include "smtp/SmtpCommands.h"
#include "smtp/SmtpData.h"
#include "smtp/SmtpRcpt.h"

int main(int argc, char** argv)
{
    // The listeners, the reaper and the session hand-back plug into the
    // service host here, before any role starts.
    APP_register_listener_services();
    APP_register_outbox_services();
    APP_register_antivirus_services();
    APP_register_tls_handlers();
    APP_register_auth_handlers();
    APP_register_login_bans();
    APP_register_pop3_handlers();
    APP_register_imap_handlers();
    APP_register_data_handlers();
    APP_register_smtp_handlers();
    APP_register_smtp_rcpt_handlers();
    APP_register_ldap_services();
    return APP_process_entry(argc, argv);
}
