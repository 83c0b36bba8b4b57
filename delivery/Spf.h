#pragma once
// SPF check of a sender domain for a client IPv4 address.
//
// What it does now: no record is looked up yet; every check answers -1 ("no
// SPF record", the neutral result "none"), so MAIL FROM marks nobody as an
// SPF failure. The counter is still advanced and bounded as a full
// evaluation does.

#include <string>

// Evaluates the SPF record of `domain` for `client_ip`.
//   record_text  receives the domain's SPF record when one is found (may be
//                null; nested evaluations pass none)
//   counter      evaluations of this check so far (0 before the first call);
//                shared by nested and repeated evaluations, never decreased
// 1 a pass term matched, 0 no term matched (failure), -1 the domain has no
// SPF record or the counter passed 20.
int UTL_spf_check_host(const std::string& domain, const std::string& client_ip, std::string* record_text,
                       int& counter);
