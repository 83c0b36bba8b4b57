#pragma once
// The host's identity and the two DNS look-ups the domain table needs.
//
// HostDns is the narrow interface through which the domain table asks for a
// domain's MX hosts and a host's IPv4 addresses. The process starts with a
// resolver that knows no records (every question answers "none"); the DNS
// module installs its c-ares resolver at start-up, and tests install a fake.
// The resolver is swapped atomically: a build that is running keeps the one
// it started with.
//
// APP_detect_host_identity learns this machine's names and IPv4 addresses
// (gethostname, getifaddrs) into cmap_local_hosts, s_default_domain and
// s_host_name.

#include "core/Text.h"

#include <functional>
#include <memory>
#include <string>

namespace qor {

class HostDns {
public:
    virtual ~HostDns() = default;
    // Clears `hosts`, then fills it with the MX host names of `domain` in
    // order of preference (CNAMEs followed). Returns the number of hosts;
    // 0 when the domain has no MX record, -1 when it does not exist, -2 when
    // the query timed out.
    virtual int mx_hosts(const std::string& domain, StringArray& hosts) = 0;
    // Clears `addresses`, then fills it with the host's IPv4 addresses in
    // dotted form, in the order the resolver gives them (at most 256).
    // 1 when any were found, else 0.
    virtual int a_records(const std::string& host, StringArray& addresses) = 0;
};

// The resolver used until another is installed: no records for anything.
class NoRecordsDns final : public HostDns {
public:
    int mx_hosts(const std::string&, StringArray& hosts) override
    {
        hosts.clear();
        return 0;
    }
    int a_records(const std::string&, StringArray& addresses) override
    {
        addresses.clear();
        return 0;
    }
};

// The resolver in force (never null).
std::shared_ptr<HostDns> host_dns();
// Installs a resolver; null puts back the no-records resolver. Returns the
// one it replaces.
std::shared_ptr<HostDns> set_host_dns(std::shared_ptr<HostDns> resolver);

}  // namespace qor

// Fills cmap_local_hosts ("127.0.0.1" -> "localhost", and every IPv4 address
// of this host's interfaces -> this host's name in lower case),
// s_default_domain (the computer name: the first label of the host name, in
// lower case) and s_host_name (the host name as gethostname reports it);
// s_ehlo_name follows the host name while it is still "localhost". When the
// public address (s_public_address) is known, it becomes s_host_name,
// s_ehlo_name and s_server_name, its reverse name (when it has one) replaces
// the first two, and the blocklist is asked about it. Values that cannot be
// learned keep their earlier values. The EHLO name it leaves is kept in
// s_ehlo_identity_name, where every EHLO name choice starts.
void APP_detect_host_identity();

// The blocklist question the host identity asks about the public address
// (reversed address -> 1 listed with its tag). Until one is installed the
// address counts as not listed.
void APP_host_identity_register_blocklist(std::function<int(const std::string&, std::string&)> check);
