// QorMailServer: the mail service ("--svc"), a one-shot administrative switch,
// or the administration console, chosen by the command line alone.
#include "server/AppSrvListener.h"
#include "server/ProcessEntry.h"

int main(int argc, char** argv)
{
    // The listeners, the reaper and the session hand-back plug into the
    // service host here, before any role starts.
    APP_register_listener_services();
    return APP_process_entry(argc, argv);
}
