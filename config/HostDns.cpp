#include "config/HostDns.h"

#include "core/AppState.h"
#include "platform/CaseFold.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>

namespace qor {

namespace {
std::atomic<std::shared_ptr<HostDns>>& resolver_slot()
{
    static std::atomic<std::shared_ptr<HostDns>> slot{std::make_shared<NoRecordsDns>()};
    return slot;
}
}  // namespace

std::shared_ptr<HostDns> host_dns()
{
    return resolver_slot().load(std::memory_order_acquire);
}

std::shared_ptr<HostDns> set_host_dns(std::shared_ptr<HostDns> resolver)
{
    if (!resolver) resolver = std::make_shared<NoRecordsDns>();
    return resolver_slot().exchange(std::move(resolver), std::memory_order_acq_rel);
}

}  // namespace qor

void APP_detect_host_identity()
{
    char name[256] = {};
    std::string host;
    if (::gethostname(name, sizeof(name) - 1) == 0) host = name;

    if (!host.empty()) {
        s_host_name.set(host);
        std::string computer = host.substr(0, host.find('.'));
        if (!computer.empty()) s_default_domain.set(qor::casefold(computer));
    }

    qor::TextMap hosts;
    hosts["127.0.0.1"] = "localhost";
    const std::string lower_host = host.empty() ? std::string("localhost") : qor::casefold(host);
    struct ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == 0) {
        for (struct ifaddrs* it = list; it; it = it->ifa_next) {
            if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
            char text[INET_ADDRSTRLEN] = {};
            auto* sin = reinterpret_cast<struct sockaddr_in*>(it->ifa_addr);
            if (!::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof(text))) continue;
            if (std::string(text) == "127.0.0.1") continue;
            hosts[text] = lower_host;
        }
        ::freeifaddrs(list);
    }
    cmap_local_hosts.replace(std::move(hosts));
}
