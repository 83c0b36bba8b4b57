// The DNS blocklist: list codes, the answer cache and the bounded
// asynchronous look-ups.
#include "delivery/DnsBlocklist.h"

#include "config/ConfigKeys.h"
#include "core/AppState.h"
#include "core/Trace.h"
#include "delivery/Dns.h"
#include "platform/Threads.h"
#include "server/AppStartup.h"
#include "server/Blocklist.h"

#include <arpa/inet.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxLookups = 16;
constexpr auto kAnswerKept = std::chrono::minutes(5);
constexpr std::size_t kMaxKept = 4096;

// The last part x of an answer 127.0.0.x, or -1 for no answer or any other
// address.
struct Kept {
    // -1 is kept like any other code, so an address with no listing is not asked for again until
    // its entry expires.
    int code = -1;
    Clock::time_point until;
};

struct InFlight {
    // Read and changed only under g_mu. The caller that starts the look-up is the first waiter,
    // later callers for the same key are appended.
    std::vector<BlocklistDone> waiters;
};

// Guards g_kept, g_in_flight and g_running together. It is not recursive, so callbacks and DNS
// queries run with it released.
std::mutex g_mu;
std::unordered_map<std::string, Kept> g_kept;
std::unordered_map<std::string, std::shared_ptr<InFlight>> g_in_flight;
int g_running = 0;
std::atomic<unsigned> g_over_bound{0};

// Folds ASCII letters only, independent of the locale, so spellings that differ in case share one
// cache key.
std::string lower(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return s;
}

std::string zone()
{
    // Dots and spaces are stripped at both ends because the caller adds its own dot: "
    // Zen.Example. " becomes "zen.example". A setting with nothing else in it falls back to the
    // default zone.
    std::string z = APP_config_value("SPAMHAUS_ZEN_ZONE");
    while (!z.empty() && (z.back() == '.' || z.back() == ' ')) z.pop_back();
    while (!z.empty() && (z.front() == '.' || z.front() == ' ')) z.erase(0, 1);
    return z.empty() ? std::string(qor::kDefaultBlocklistZone) : lower(z);
}

// The list an answer code names, when its switch is on: 1 and the tag.
int classify(int code, std::string& tag)
{
    const char* name = nullptr;
    bool on = false;
    if (code == 2) {
        name = "Spamhaus-SBL ";
        on = i_conf_spamhaus_zen_chk_sbl.load() != 0;
    } else if (code == 3) {
        name = "Spamhaus-CSS ";
        on = i_conf_spamhaus_zen_chk_css.load() != 0;
    } else if (code >= 4 && code <= 8) {
        name = "Spamhaus-XBL ";
        on = i_conf_spamhaus_zen_chk_xbl.load() != 0;
    } else if (code == 10 || code == 11) {
        name = "Spamhaus-PBL ";
        on = i_conf_spamhaus_zen_chk_pbl.load() != 0;
    }
    // Codes outside the ranges above, such as 9 or -1, leave name null. The tag is then left
    // untouched.
    if (name == nullptr || !on) return 0;
    tag = name;
    return 1;
}

// Asks the zone once; the answer code (see Kept).
int query(const std::string& name)
{
    try {
        DnsRecordList records;
        // Only the first record is judged, even when the zone returns several.
        if (UTL_dns_query_once(name, DNS_TYPE_A, records) != DNS_STATUS_SUCCESS ||
            records.empty() || records.front().type != DNS_TYPE_A)
            return -1;
        in_addr a{};
        if (::inet_pton(AF_INET, records.front().data.c_str(), &a) != 1) return -1;
        const auto* b = reinterpret_cast<const unsigned char*>(&a.s_addr);
        if (b[0] != 127 || b[1] != 0 || b[2] != 0) return -1;
        return b[3];
    } catch (...) {
        return -1;
    }
}

// The kept code of `key` (lock held); false when none or too old.
bool kept_code(const std::string& key, int& code)
{
    auto it = g_kept.find(key);
    if (it == g_kept.end()) return false;
    if (Clock::now() >= it->second.until) {
        g_kept.erase(it);
        return false;
    }
    code = it->second.code;
    return true;
}

// The caller holds g_mu. The raw code is stored rather than the verdict, so a changed list switch
// applies to kept answers at once.
void keep(const std::string& key, int code)
{
    // A full map first loses its expired entries. If all 4096 are still fresh it is emptied, which
    // costs repeated queries but keeps the size bounded.
    if (g_kept.size() >= kMaxKept) {
        const auto now = Clock::now();
        for (auto it = g_kept.begin(); it != g_kept.end();)
            it = now >= it->second.until ? g_kept.erase(it) : std::next(it);
        if (g_kept.size() >= kMaxKept) g_kept.clear();
    }
    g_kept[key] = Kept{code, Clock::now() + kAnswerKept};
}

void answer(const BlocklistDone& done, int code)
{
    std::string tag;
    const int listed = classify(code, tag);
    // An exception from one callback stops here, so the remaining waiters in finish_lookup still
    // get their answers.
    try {
        done(listed, tag);
    } catch (...) {
    }
}

int lookup_blocking(const std::string& reversed_ip, std::string& tag)
{
    if (i_conf_spamhaus_zen_enabled.load() == 0) return 0;
    const std::string key = lower(reversed_ip) + "." + zone();
    int code = -1;
    bool found;
    {
        std::lock_guard<std::mutex> g(g_mu);
        found = kept_code(key, code);
    }
    // The query runs unlocked so a slow server does not hold up other callers. This path neither
    // joins g_in_flight nor counts towards kMaxLookups.
    if (!found) {
        code = query(key);
        std::lock_guard<std::mutex> g(g_mu);
        keep(key, code);
    }
    std::string t;
    if (classify(code, t) != 1) return 0;
    tag = t;
    return 1;
}

void finish_lookup(const std::string& key, int code)
{
    std::vector<BlocklistDone> waiters;
    {
        std::lock_guard<std::mutex> g(g_mu);
        // Keeping the answer and removing the in-flight entry happen under one lock, so a new
        // caller cannot arrive between them, find neither and start a second query.
        keep(key, code);
        auto it = g_in_flight.find(key);
        if (it != g_in_flight.end()) {
            waiters.swap(it->second->waiters);
            g_in_flight.erase(it);
        }
        --g_running;
    }
    // The waiters were swapped out above, so a callback may itself call lookup_async without
    // deadlocking on g_mu.
    for (const BlocklistDone& done : waiters) answer(done, code);
}

void lookup_async(const std::string& reversed_ip, BlocklistDone done)
{
    if (i_conf_spamhaus_zen_enabled.load() == 0) {
        answer(done, -1);
        return;
    }
    const std::string key = lower(reversed_ip) + "." + zone();
    int code = -1;
    {
        std::unique_lock<std::mutex> g(g_mu);
        if (kept_code(key, code)) {
            g.unlock();
            answer(done, code);
            return;
        }
        auto it = g_in_flight.find(key);
        // Tested before the bound: joining costs no slot, so it works even with 16 look-ups
        // running.
        if (it != g_in_flight.end()) {
            it->second->waiters.push_back(std::move(done));
            return;
        }
        if (g_running >= kMaxLookups) {
            const unsigned n = g_over_bound.fetch_add(1) + 1;
            g.unlock();
            UTL_log_tracef("<TRACE> APP_check_spamhaus_zen: %d look-ups running, %s answered as not listed "
                           "(%u so far)", kMaxLookups, reversed_ip.c_str(), n);
            // This answer is not kept, so a later call for the same address can still start a real
            // look-up.
            answer(done, -1);
            return;
        }
        auto flight = std::make_shared<InFlight>();
        flight->waiters.push_back(std::move(done));
        g_in_flight[key] = flight;
        ++g_running;
    }
    const bool started = run_counted_pooled("qor-blocklist", i_threads_workers, [key] { finish_lookup(key, query(key)); });
    // With no worker to do it, finishing here frees the slot and answers everyone who joined since
    // the lock was released.
    if (!started) finish_lookup(key, -1);
}

}  // namespace

void APP_register_blocklist_services()
{
    APP_blocklist_register(lookup_blocking);
    APP_blocklist_register_async(lookup_async);
}

namespace qor {
void blocklist_reset_cache()
{
    // Look-ups already running are not cancelled and store their answers after the reset.
    std::lock_guard<std::mutex> g(g_mu);
    g_kept.clear();
}
unsigned blocklist_over_bound_count() { return g_over_bound.load(); }
}  // namespace qor
