// SPF check: the neutral answer until records are evaluated.
#include "delivery/Spf.h"

int UTL_spf_check_host(const std::string& domain, const std::string& client_ip, std::string* record_text,
                       int& counter)
{
    (void)domain;
    (void)client_ip;
    (void)record_text;
    ++counter;
    // Either way the answer is "no record": past 20 evaluations nothing is
    // looked up, and below that no record is looked up yet.
    return -1;
}
