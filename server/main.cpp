// QorMailServer process entry.
//
// The service runtime (switch table, service control, listeners) is built on
// top of the core, configuration and message libraries; until it is linked in,
// the executable only reports what it would do.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--svc") == 0) {
        std::fprintf(stderr, "Reminder: the service runtime is not built yet; "
                             "QorMailServer --svc would start the mail service on the default data root.\n");
        return 0;
    }
    std::fprintf(stderr, "Reminder: the administration console is not built yet.\n");
    return 1;
}
