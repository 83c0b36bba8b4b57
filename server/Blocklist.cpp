// The blocklist look-up entry points and their installed implementations.
#include "server/Blocklist.h"

#include <mutex>

namespace {
using Lookup = std::function<int(const std::string&, std::string&)>;
using AsyncLookup = std::function<void(const std::string&, BlocklistDone)>;

// Guards both slots. It is held only while a slot is copied or replaced, so a slow look-up never
// blocks a registration and may itself call these functions.
std::mutex g_mu;
Lookup& lookup_slot()
{
    static Lookup slot;
    return slot;
}
AsyncLookup& async_slot()
{
    static AsyncLookup slot;
    return slot;
}
} // namespace

int APP_check_spamhaus_zen(const std::string& reversed_ip, std::string& tag)
{
    Lookup lookup;
    {
        std::lock_guard<std::mutex> g(g_mu);
        lookup = lookup_slot();
    }
    if (!lookup) return 0;
    try {
        // Any result other than 1, and any exception, counts as not listed.
        return lookup(reversed_ip, tag) == 1 ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

void APP_check_spamhaus_zen_async(const std::string& reversed_ip, BlocklistDone done)
{
    AsyncLookup lookup;
    {
        std::lock_guard<std::mutex> g(g_mu);
        lookup = async_slot();
    }
    if (!lookup) {
        // Only a blocking look-up (or none) installed: answer from it now.
        std::string tag;
        // The lock is released by now; this call takes the same non-recursive mutex again and
        // would deadlock otherwise.
        const int listed = APP_check_spamhaus_zen(reversed_ip, tag);
        done(listed, tag);
        return;
    }
    lookup(reversed_ip, std::move(done));
}

// A call that has already copied the old look-up may still run it after this returns, so whatever
// it captured must outlive such calls.
void APP_blocklist_register(std::function<int(const std::string& reversed_ip, std::string& tag)> lookup)
{
    std::lock_guard<std::mutex> g(g_mu);
    lookup_slot() = std::move(lookup);
}

void APP_blocklist_register_async(std::function<void(const std::string& reversed_ip, BlocklistDone done)> lookup)
{
    std::lock_guard<std::mutex> g(g_mu);
    async_slot() = std::move(lookup);
}
