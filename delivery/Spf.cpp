// SPF: the reduced, pass-only evaluation of a domain's record.
#include "delivery/Spf.h"

#include "config/IpAccess.h"
#include "core/Trace.h"
#include "delivery/Dns.h"

#include <cctype>
#include <optional>

namespace {

constexpr int kMaxEvaluations = 20;

// What one check may cost in DNS look-ups, whatever its records say: terms
// that look something up (include, a, mx, ptr, exists, redirect), names one
// mx look-up may bring, and look-ups that find nothing.
constexpr int kMaxLookupTerms = 10;
constexpr std::size_t kMaxNamesPerLookup = 10;
constexpr int kMaxVoidLookups = 2;

// One check: the shared evaluation counter and the look-up budget. Once a
// limit is passed the whole check ends as unable to verify.
struct CheckState {
    int& evaluations;
    const std::string& client_ip;
    int lookup_terms = 0;
    int void_lookups = 0;
    bool over = false;

    void stop(const std::string& domain, const char* what)
    {
        if (over) return;
        over = true;
        UTL_log_trace("<SPF> check for " + client_ip + " stopped at " + domain + ": " + what);
    }
    // Counts a term that looks something up; false once past the limit.
    bool lookup_term(const std::string& domain)
    {
        if (++lookup_terms > kMaxLookupTerms) stop(domain, "more than 10 terms that look up DNS");
        return !over;
    }
    // Counts a look-up that found nothing; false once past the limit.
    bool found(bool any, const std::string& domain)
    {
        if (!any && ++void_lookups > kMaxVoidLookups) stop(domain, "more than 2 look-ups found nothing");
        return any;
    }
};

std::string lower(std::string s)
{
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool iequal(const std::string& a, const std::string& b) { return lower(a) == lower(b); }

std::string trim(const std::string& s)
{
    std::size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    std::size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// A name owns the domain when it is the domain or ends in "." and the domain
// (label boundaries; "evilexample.org" does not end in "example.org").
bool within_domain(const std::string& name, const std::string& domain)
{
    std::string n = lower(name), d = lower(domain);
    while (!n.empty() && n.back() == '.') n.pop_back();
    while (!d.empty() && d.back() == '.') d.pop_back();
    if (d.empty()) return false;
    if (n == d) return true;
    return n.size() > d.size() && n.compare(n.size() - d.size(), d.size(), d) == 0 && n[n.size() - d.size() - 1] == '.';
}

// The first address of each MX host, compared with the client.
bool mx_hosts_match(const StringArray& hosts, const std::string& client, CheckState& check, const std::string& domain)
{
    if (hosts.size() > kMaxNamesPerLookup) {
        check.stop(domain, "an mx look-up gave more than 10 names");
        return false;
    }
    for (const std::string& host : hosts) {
        std::string address;
        if (UTL_dns_get_a_record(host, address) == 1 && iequal(address, client)) return true;
    }
    return false;
}

bool any_address_matches(const StringArray& addresses, const std::string& client)
{
    for (const std::string& a : addresses)
        if (iequal(a, client)) return true;
    return false;
}

// ptr: the client's reverse name lies within `domain` and resolves back to
// the client's address (a reverse name alone is whatever the address's
// owner writes there).
bool ptr_matches(const std::string& domain, const std::string& client, CheckState& check)
{
    std::string name;
    if (!check.found(UTL_dns_reverse_lookup(client, &name) == 1 && !name.empty(), domain)) return false;
    if (!within_domain(name, domain)) return false;
    StringArray addresses;
    return UTL_dns_get_a_records(name, addresses) == 1 && any_address_matches(addresses, client);
}

int check_host(const std::string& domain, std::string* record_text, CheckState& check)
{
    const std::string& client_ip = check.client_ip;
    int& counter = check.evaluations;
    ++counter;
    if (counter > kMaxEvaluations) return -1;
    try {
        std::string record;
        if (UTL_dns_get_spf_record(domain, record) != 1) return -1;
        if (record_text != nullptr) *record_text = record;

        // The domain's own addresses and (first evaluation of a check only)
        // MX hosts, looked up when a term first needs them.
        const bool first_evaluation = counter == 1;
        std::optional<StringArray> own_addresses;
        std::optional<StringArray> own_mx;
        auto addresses = [&]() -> const StringArray& {
            if (!own_addresses) {
                own_addresses.emplace();
                check.found(UTL_dns_get_a_records(domain, *own_addresses) == 1, domain);
            }
            return *own_addresses;
        };
        auto mx_hosts = [&]() -> const StringArray& {
            if (!own_mx) {
                own_mx.emplace();
                std::string text;
                if (first_evaluation && !check.found(UTL_dns_get_mx_records(domain, text, &*own_mx) == 1, domain))
                    own_mx->clear();
            }
            return *own_mx;
        };

        const std::string terms = record.size() > 6 ? record.substr(6) : std::string();
        std::size_t pos = 0;
        while (pos < terms.size()) {
            std::size_t end = terms.find(' ', pos);
            if (end == std::string::npos) end = terms.size();
            std::string term = terms.substr(pos, end - pos);
            pos = end + 1;
            if (term.empty()) continue;
            // The pass qualifier is none or "+"; every other qualifier makes
            // the term one this evaluation does not test.
            if (term[0] == '+') term.erase(0, 1);
            if (term.empty() || term[0] == '-' || term[0] == '~' || term[0] == '?') continue;

            const std::string whole = lower(term);
            if (whole == "mx" || whole == "a" || whole == "ptr") {
                if (!check.lookup_term(domain)) return -1;
                bool match = false;
                if (whole == "mx") match = mx_hosts_match(mx_hosts(), client_ip, check, domain);
                else if (whole == "a") match = any_address_matches(addresses(), client_ip);
                else match = ptr_matches(domain, client_ip, check);
                if (check.over) return -1;
                if (match) return 1;
                continue;
            }
            if (whole == "all") return 1;

            std::string name, value;
            const std::size_t sep = whole.rfind("redirect=", 0) == 0 ? term.find('=') : term.find(':');
            if (sep == std::string::npos) {
                name = trim(term);
            } else {
                name = trim(term.substr(0, sep));
                value = trim(term.substr(sep + 1));
            }
            name = lower(name);
            const bool looks_up = name == "a" || name == "mx" || name == "ptr" || name == "exists" ||
                                  name == "include" || name == "redirect";
            if (looks_up && !check.lookup_term(domain)) return -1;
            if (name == "a") {
                if (iequal(value, domain)) {
                    if (any_address_matches(addresses(), client_ip)) return 1;
                } else {
                    StringArray list;
                    if (check.found(UTL_dns_get_a_records(value, list) == 1, domain) &&
                        any_address_matches(list, client_ip))
                        return 1;
                }
            } else if (name == "exists") {
                std::string address;
                if (!value.empty() && check.found(UTL_dns_get_a_record(value, address) == 1, domain)) return 1;
            } else if (name == "mx") {
                if (iequal(value, domain)) {
                    if (mx_hosts_match(mx_hosts(), client_ip, check, domain)) return 1;
                } else {
                    StringArray hosts;
                    std::string text;
                    if (check.found(UTL_dns_get_mx_records(value, text, &hosts) == 1, domain) &&
                        mx_hosts_match(hosts, client_ip, check, domain))
                        return 1;
                }
            } else if (name == "ip4") {
                if (iequal(value, client_ip) || UTL_net_ip_in_cidr(value, client_ip) == 1) return 1;
            } else if (name == "include" || name == "redirect") {
                if (!value.empty() && check_host(value, nullptr, check) == 1) return 1;
            } else if (name == "ptr") {
                if (!value.empty() && ptr_matches(value, client_ip, check)) return 1;
            }
            // Anything else (ip6, exp and other modifiers) is not tested.
            if (check.over) return -1;
        }
        return 0;
    } catch (...) {
        return 0;
    }
}

}  // namespace

int UTL_spf_check_host(const std::string& domain, const std::string& client_ip, std::string* record_text,
                       int& counter)
{
    CheckState check{counter, client_ip};
    const int result = check_host(domain, record_text, check);
    return check.over ? -1 : result;
}
