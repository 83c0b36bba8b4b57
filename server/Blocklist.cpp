// The blocklist look-up entry point and its installed implementation.
#include "server/Blocklist.h"

#include <mutex>

namespace {
std::mutex g_mu;
std::function<int(const std::string&, std::string&)>& lookup_slot()
{
    static std::function<int(const std::string&, std::string&)> slot;
    return slot;
}
} // namespace

int APP_check_spamhaus_zen(const std::string& reversed_ip, std::string& tag)
{
    std::function<int(const std::string&, std::string&)> lookup;
    {
        std::lock_guard<std::mutex> g(g_mu);
        lookup = lookup_slot();
    }
    if (!lookup) return 0;
    try {
        return lookup(reversed_ip, tag) == 1 ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

void APP_blocklist_register(std::function<int(const std::string& reversed_ip, std::string& tag)> lookup)
{
    std::lock_guard<std::mutex> g(g_mu);
    lookup_slot() = std::move(lookup);
}
