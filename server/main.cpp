// QorMailServer: the mail service ("--svc"), a one-shot administrative switch,
// or the administration console, chosen by the command line alone.
#include "server/ProcessEntry.h"

int main(int argc, char** argv)
{
    return APP_process_entry(argc, argv);
}
