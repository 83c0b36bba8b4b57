#pragma once
// SPF check of a sender domain for a client IPv4 address.
//
// A reduced, pass-only evaluation of the domain's record: only terms with
// the pass qualifier (none or "+") are tested, and the first that matches
// passes. Mechanisms: ip4 (address or block), a, mx (the domain's own MX
// hosts are looked up only in the first evaluation of a check), ptr (the
// reverse name must lie within the domain on a label boundary and resolve
// back to the client), exists, include and redirect (nested evaluations
// with the same counter), all. Terms with "-", "~" or "?", ip6 and the
// other modifiers are not tested; macros are not expanded. Nothing
// matching is the failure (0): there is no neutral or soft-fail outcome.
//
// One check costs a bounded number of DNS look-ups: at most 10 terms that
// look something up (include, a, mx, ptr, exists, redirect; nested records
// included), at most 10 names from one mx look-up and at most 2 look-ups
// that find nothing. Past any of them the check ends as unable to verify
// (-1), with a trace line.

#include <string>

// Evaluates the SPF record of `domain` for `client_ip`.
//   record_text  receives the domain's SPF record when one is found (may be
//                null; nested evaluations pass none)
//   counter      evaluations of this check so far (0 before the first call);
//                shared by nested and repeated evaluations, never decreased
// 1 a pass term matched, 0 no term matched (failure), -1 the domain has no
// SPF record, the counter passed 20 or a look-up limit was passed.
int UTL_spf_check_host(const std::string& domain, const std::string& client_ip, std::string* record_text,
                       int& counter);
