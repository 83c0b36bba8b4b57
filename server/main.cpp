// QorMailServer: the mail service ("--svc"), a one-shot administrative switch,
// or the administration console, chosen by the command line alone.
#include "server/AppSrvListener.h"
#include "console/ConsoleApp.h"
#include "config/ConfigLoad.h"
#include "config/HostDns.h"
#include "core/Status.h"
#include "delivery/Dkim.h"
#include "delivery/Dns.h"
#include "delivery/Antivirus.h"
#include "delivery/DnsBlocklist.h"
#include "delivery/LocalDelivery.h"
#include "delivery/LoginBans.h"
#include "delivery/OutboxSlots.h"
#include "mailbox/ImapCommands.h"
#include "delivery/QueueWorker.h"
#include "delivery/SmtpClient.h"
#include "platform/Firewall.h"
#include "server/ServiceControl.h"
#include "platform/Threads.h"
#include "server/ServiceHost.h"
#include "server/AppStartup.h"
#include "server/Blocklist.h"
#include "mailbox/Pop3Commands.h"
#include "server/Authentication.h"
#include "server/ProcessEntry.h"
#include "server/SessionReaper.h"
#include "server/SessionTls.h"
#include "server/Watchers.h"
#include "smtp/SmtpCommands.h"
#include "smtp/SmtpData.h"
#include "smtp/SmtpRcpt.h"

#include <cstdio>

namespace {

// The queue: the first SMTP listener to listen makes the 95 slots and starts
// one worker per slot; the host's timers run the watchdog and the recount;
// the SMTP client learns which local addresses and ports are our own
// listeners, so it never delivers to itself.
void APP_register_queue_services()
{
    APP_listener_register_services([](ListenerServices& s) {
        s.start_outbox = [] {
            APP_create_outbox_slots([](std::shared_ptr<OutboxSlot> slot) {
                char name[16];
                std::snprintf(name, sizeof name, "qor-queue-%02d", slot->number.load());
                start_counted_thread(name, i_threads_outbox,
                                     [slot] { APP_SMTP_QUEUE_THREAD(slot, i_threads_outbox); });
            });
        };
    });
    APP_service_host_register_services([](qor::ServiceHostServices& s) {
        s.watch_outbox_slots = APP_watch_outbox_slots;
        s.count_outbox_mails = APP_count_outbox_mails;
    });
    APP_smtp_client_register_listener_check([](const std::string& address, int port) {
        for (int kind : {qor::kListenerSmtp, qor::kListenerSmtps}) {
            auto listener = APP_listener(kind);
            if (!listener || listener->i_listening.load() != 1 || listener->i_port.load() != port) continue;
            if (kind == qor::kListenerSmtps) {
                const std::string bound = UTL_str_trim_a(APP_config_value("SMTP_SSL_BIND_IPADR"));
                if (!bound.empty() && bound != "0.0.0.0" && bound != address) continue;
            }
            return 1;  // a listener on the wildcard address takes every local address
        }
        return 0;
    });
}

}  // namespace

int main(int argc, char** argv)
{
    // The listeners, the reaper and the session hand-back plug into the
    // service host here, before any role starts.
    APP_register_dns_services();
    APP_host_identity_register_blocklist(APP_check_spamhaus_zen);
    UTL_fw_set_command_runner([](const std::vector<std::string>& argv, std::string& out,
                                 std::chrono::milliseconds deadline) { return qor::run_command(argv, out, deadline); });
    APP_startup_register_services([](qor::StartupServices& s) {
        s.choose_ehlo_name = APP_choose_ehlo_name;
        s.write_dkim_records = [] { APP_dkim_write_records(); };
    });
    // A live change of the primary domain or of SMTP_EHLO_NAME: the EHLO name
    // follows at once (once start-up has learned the host identity).
    APP_config_register_services([](qor::ConfigServices& cs) {
        cs.ehlo_name_changed = [] {
            if (!s_ehlo_identity_name.get().empty()) APP_choose_ehlo_name();
        };
    });
    APP_register_listener_services();
    APP_register_queue_services();
    APP_register_antivirus_services();
    // A kick request of the console (DEBUG_PIPE "KICKUSER:"): the account's
    // sessions end at the reaper's next pass and its UID blocks are dropped
    // before the console is answered.
    APP_config_register_services([](qor::ConfigServices& cs) {
        cs.kick_user = [](const std::string& user) {
            APP_expire_sessions_of_user(user);
            APP_drop_account_uid_blocks(user);
            UTL_gui_send_record(3, 1, 10, "KICKUSER:" + user, "");
        };
    });
    APP_register_blocklist_services();
    APP_register_tls_handlers();
    APP_register_auth_handlers();
    APP_register_login_bans();
    APP_register_pop3_handlers();
    APP_register_imap_handlers();
    APP_register_data_handlers();
    APP_register_smtp_handlers();
    APP_register_smtp_rcpt_handlers();
    APP_register_ldap_services();
    APP_register_console_role();
    return APP_process_entry(argc, argv);
}
