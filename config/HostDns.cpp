/*
 * Works out the names and IPv4 addresses this machine goes by, and holds the replaceable DNS
 * resolver that other code fetches through host_dns(). Detection starts from the system host name,
 * adds the interface addresses, then lets a public address, when one is set, override the names.
 * The results go to shared settings and to cmap_local_hosts, which APP_build_domain_table reads,
 * so detection has to run before that build. A blocklist check is consulted only if it was
 * registered before detection runs.
 */
#include "config/HostDns.h"

#include "core/AppState.h"
#include "platform/CaseFold.h"
#include "platform/SharedSlot.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace qor {

namespace {
SharedSlot<HostDns>& resolver_slot()
{
    // Starts out filled, and set_host_dns swaps null for a NoRecordsDns, so callers can use the
    // resolver without a null test.
    static SharedSlot<HostDns> slot{std::make_shared<NoRecordsDns>()};
    return slot;
}
}  // namespace

std::shared_ptr<HostDns> host_dns()
{
    // The caller shares ownership, so a resolver in use outlives its replacement.
    return resolver_slot().load();
}

std::shared_ptr<HostDns> set_host_dns(std::shared_ptr<HostDns> resolver)
{
    if (!resolver) resolver = std::make_shared<NoRecordsDns>();
    return resolver_slot().exchange(std::move(resolver));
}

}  // namespace qor

namespace {
std::mutex& blocklist_lock()
{
    static std::mutex m;
    return m;
}
std::function<int(const std::string&, std::string&)>& blocklist_check()
{
    static std::function<int(const std::string&, std::string&)> check;
    return check;
}
}  // namespace

void APP_host_identity_register_blocklist(std::function<int(const std::string&, std::string&)> check)
{
    std::lock_guard<std::mutex> g(blocklist_lock());
    blocklist_check() = std::move(check);
}

void APP_detect_host_identity()
{
    char name[256] = {};
    std::string host;
    // On failure `host` stays empty: the stored names are left alone and the interface addresses
    // map to "localhost". The buffer is zeroed and one byte is held back, so the text is always
    // terminated.
    if (::gethostname(name, sizeof(name) - 1) == 0) host = name;

    if (!host.empty()) {
        s_host_name.set(host);
        // Only the placeholder gives way here; another EHLO name is kept unless a public address
        // replaces it below.
        if (qor::ascii_iequals(s_ehlo_name.get(), "localhost")) s_ehlo_name.set(host);
        // "Mx1.example.org" gives "mx1" after folding; a name without a dot is taken whole.
        std::string computer = host.substr(0, host.find('.'));
        if (!computer.empty()) s_default_domain.set(qor::casefold(computer));
    }

    // The addresses of this machine are those of its interfaces (resolving
    // the own name would miss some and may ask DNS at start-up).
    qor::TextMap hosts;
    // Entered by hand so that it exists even when getifaddrs fails; the loop skips this address so
    // it keeps the name "localhost".
    hosts["127.0.0.1"] = "localhost";
    const std::string lower_host = host.empty() ? std::string("localhost") : qor::casefold(host);
    struct ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == 0) {
        for (struct ifaddrs* it = list; it; it = it->ifa_next) {
            // An interface can be listed without an address, hence the null test.
            if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
            char text[INET_ADDRSTRLEN] = {};
            auto* sin = reinterpret_cast<struct sockaddr_in*>(it->ifa_addr);
            if (!::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof(text))) continue;
            if (std::string(text) == "127.0.0.1") continue;
            hosts[text] = lower_host;
        }
        ::freeifaddrs(list);
    }

    // The public address is a setting (QOR_PUBLIC_ADDRESS): nothing outside
    // this machine is asked for it.
    if (const char* setting = std::getenv("QOR_PUBLIC_ADDRESS"); setting && *setting && s_public_address.get().empty())
        s_public_address.set(UTL_str_trim_a(setting));
    const std::string pub = s_public_address.get();
    if (!pub.empty()) {
        s_host_name.set(pub);
        s_ehlo_name.set(pub);
        s_server_name.set(pub);
        StringArray parts;
        UTL_str_tokenize_w(".", pub, parts);
        // A setting such as "mail.example.org" has three parts and skips the blocklist check.
        bool digits = parts.size() == 4;
        for (const auto& p : parts)
            digits = digits && !p.empty() && p.find_first_not_of("0123456789") == std::string::npos;
        if (digits) {
            std::function<int(const std::string&, std::string&)> check;
            {
                std::lock_guard<std::mutex> g(blocklist_lock());
                // Copied so that the check runs without the lock, and a slow one does not hold up
                // registration.
                check = blocklist_check();
            }
            std::string tag;
            if (check && check(parts[3] + "." + parts[2] + "." + parts[1] + "." + parts[0], tag) != 0) {
                i_own_ip_blacklisted = 1;
                s_own_ip_blacklist_text.set(UTL_str_trim_a(tag));
            }
        }
        struct sockaddr_in sin {};
        sin.sin_family = AF_INET;
        char ptr[NI_MAXHOST] = {};
        // NI_NAMEREQD makes the lookup fail when the address has no name, instead of returning the
        // digits as text.
        if (::inet_pton(AF_INET, pub.c_str(), &sin.sin_addr) == 1 &&
            ::getnameinfo(reinterpret_cast<struct sockaddr*>(&sin), sizeof sin, ptr, sizeof ptr, nullptr, 0,
                          NI_NAMEREQD) == 0 && ptr[0]) {
            const std::string lower = qor::ascii_lower(ptr);
            const std::string known = s_public_ptr_name.get();
            // A known PTR name wins for the host name, while the EHLO name follows the name just
            // looked up.
            s_host_name.set(!known.empty() && known != lower ? known : lower);
            s_ehlo_name.set(lower);
            hosts[pub] = lower;
        } else {
            // Without a reverse name the address stands for itself, so it is still a key of the
            // local hosts.
            hosts[pub] = pub;
        }
    }
    cmap_local_hosts.replace(std::move(hosts));
    // Comes last so that it copies the EHLO name after every override above.
    s_ehlo_identity_name.set(s_ehlo_name.get());
}
