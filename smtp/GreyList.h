#pragma once
// The grey list of the SMTP service: sender/recipient pairs seen from
// unauthenticated clients, with the number of attempts of each.
//
// The first attempt of a new pair is deferred by RCPT TO; every later one
// passes. So that a long-running server does not grow without bound, an entry
// lives `ttl` after its last attempt (a pair not seen again for that long is
// new again) and the list holds at most `cap` entries: when full, the entry
// whose last attempt is oldest makes room. Both limits keep the ordinary
// behaviour (deferred once, then accepted) for any sender that retries within
// hours, as mail servers do.
//
// Keys are "<reverse path>/<recipient>" (the recipient in lower case). Every
// call locks; any thread may use the list.

#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

namespace qor {

class GreyList {
public:
    using Clock = std::chrono::steady_clock;

    // 36 days: a correspondent of a monthly newsletter stays known.
    static constexpr std::chrono::seconds kDefaultTtl{36 * 24 * 3600};
    static constexpr std::size_t kDefaultCap = 100000;

    GreyList(std::chrono::seconds ttl = kDefaultTtl, std::size_t cap = kDefaultCap);
    GreyList(const GreyList&) = delete;
    GreyList& operator=(const GreyList&) = delete;

    // Records one attempt of `key` at `now` and returns the number of
    // attempts recorded before it (0: the pair is new, or its entry expired).
    int touch(const std::string& key, Clock::time_point now = Clock::now());
    // Attempts recorded for `key` (0 when absent or expired); changes nothing.
    int count(const std::string& key, Clock::time_point now = Clock::now()) const;

    std::size_t size() const;
    void clear();
    // New limits (a cap of 0 counts as 1); entries over the new cap go at once.
    void set_limits(std::chrono::seconds ttl, std::size_t cap);

private:
    struct Entry {
        int count = 0;
        Clock::time_point last;
        std::list<std::string>::iterator order;  // place in order_, newest first
    };
    void evict_locked(Clock::time_point now);
    bool expired_locked(const Entry& e, Clock::time_point now) const;

    mutable std::mutex mu_;
    std::chrono::seconds ttl_;
    std::size_t cap_;
    std::unordered_map<std::string, Entry> map_;
    std::list<std::string> order_;  // keys by last attempt, newest at the front
};

}  // namespace qor

// The process's grey list (lives as long as the process).
qor::GreyList& APP_grey_list();
