// SPF: the reduced, pass-only evaluation of a domain's record.
#include "delivery/Spf.h"

#include "config/IpAccess.h"
#include "delivery/Dns.h"

#include <cctype>
#include <optional>

namespace {

constexpr int kMaxEvaluations = 20;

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
bool mx_hosts_match(const StringArray& hosts, const std::string& client)
{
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
bool ptr_matches(const std::string& domain, const std::string& client)
{
    std::string name;
    if (UTL_dns_reverse_lookup(client, &name) != 1 || name.empty()) return false;
    if (!within_domain(name, domain)) return false;
    StringArray addresses;
    return UTL_dns_get_a_records(name, addresses) == 1 && any_address_matches(addresses, client);
}

}  // namespace

int UTL_spf_check_host(const std::string& domain, const std::string& client_ip, std::string* record_text,
                       int& counter)
{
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
                UTL_dns_get_a_records(domain, *own_addresses);
            }
            return *own_addresses;
        };
        auto mx_hosts = [&]() -> const StringArray& {
            if (!own_mx) {
                own_mx.emplace();
                std::string text;
                if (first_evaluation && UTL_dns_get_mx_records(domain, text, &*own_mx) != 1) own_mx->clear();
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
            if (whole == "mx") {
                if (mx_hosts_match(mx_hosts(), client_ip)) return 1;
                continue;
            }
            if (whole == "a") {
                if (any_address_matches(addresses(), client_ip)) return 1;
                continue;
            }
            if (whole == "ptr") {
                if (ptr_matches(domain, client_ip)) return 1;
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
            if (name == "a") {
                if (iequal(value, domain)) {
                    if (any_address_matches(addresses(), client_ip)) return 1;
                } else {
                    StringArray list;
                    if (UTL_dns_get_a_records(value, list) == 1 && any_address_matches(list, client_ip)) return 1;
                }
            } else if (name == "exists") {
                std::string address;
                if (!value.empty() && UTL_dns_get_a_record(value, address) == 1) return 1;
            } else if (name == "mx") {
                if (iequal(value, domain)) {
                    if (mx_hosts_match(mx_hosts(), client_ip)) return 1;
                } else {
                    StringArray hosts;
                    std::string text;
                    if (UTL_dns_get_mx_records(value, text, &hosts) == 1 && mx_hosts_match(hosts, client_ip)) return 1;
                }
            } else if (name == "ip4") {
                if (iequal(value, client_ip) || UTL_net_ip_in_cidr(value, client_ip) == 1) return 1;
            } else if (name == "include" || name == "redirect") {
                if (!value.empty() && UTL_spf_check_host(value, client_ip, nullptr, counter) == 1) return 1;
            } else if (name == "ptr") {
                if (!value.empty() && ptr_matches(value, client_ip)) return 1;
            }
            // Anything else (ip6, exp and other modifiers) is not tested.
        }
        return 0;
    } catch (...) {
        return 0;
    }
}
