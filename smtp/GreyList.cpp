/*
 * Pairs a hash map of attempt counts with a list of the same keys, newest attempt first, so a
 * touch moves its key to the front and eviction works from the back. Both containers change
 * together under one mutex; the `_locked` helpers expect the caller to hold it.
 */
#include "smtp/GreyList.h"

namespace qor {

GreyList::GreyList(std::chrono::seconds ttl, std::size_t cap) : ttl_(ttl), cap_(cap == 0 ? 1 : cap) {}

bool GreyList::expired_locked(const Entry& e, Clock::time_point now) const
{
    return now - e.last >= ttl_;
}

// Drops expired entries from the old end, then the oldest ones while the list
// is over its cap.
void GreyList::evict_locked(Clock::time_point now)
{
    while (!order_.empty()) {
        auto it = map_.find(order_.back());
        if (it == map_.end()) {  // cannot happen; keep the two in step anyway
            order_.pop_back();
            continue;
        }
        // Entries nearer the front are newer, so the first live one within the cap ends the scan.
        if (!expired_locked(it->second, now) && map_.size() <= cap_) break;
        map_.erase(it);
        order_.pop_back();
    }
}

int GreyList::touch(const std::string& key, Clock::time_point now)
{
    std::lock_guard<std::mutex> g(mu_);
    int before = 0;
    auto it = map_.find(key);
    if (it != map_.end()) {
        if (!expired_locked(it->second, now)) before = it->second.count;
        // The list node goes first because its iterator is stored in the map entry erased next.
        order_.erase(it->second.order);
        map_.erase(it);
    }
    order_.push_front(key);
    Entry e;
    e.count = before < 0x7fffffff ? before + 1 : before;
    e.last = now;
    e.order = order_.begin();
    map_.emplace(key, e);
    // Runs after the insert: with cap 2 and live keys a, b, adding c drops a.
    evict_locked(now);
    return before;
}

int GreyList::count(const std::string& key, Clock::time_point now) const
{
    std::lock_guard<std::mutex> g(mu_);
    auto it = map_.find(key);
    if (it == map_.end() || expired_locked(it->second, now)) return 0;
    return it->second.count;
}

std::size_t GreyList::size() const
{
    std::lock_guard<std::mutex> g(mu_);
    // May include expired entries, which stay until a later touch evicts them.
    return map_.size();
}

void GreyList::clear()
{
    std::lock_guard<std::mutex> g(mu_);
    map_.clear();
    order_.clear();
}

void GreyList::set_limits(std::chrono::seconds ttl, std::size_t cap)
{
    std::lock_guard<std::mutex> g(mu_);
    ttl_ = ttl;
    cap_ = cap == 0 ? 1 : cap;
    // Only the cap is enforced here; a shorter ttl shows at the next lookup.
    while (map_.size() > cap_ && !order_.empty()) {
        map_.erase(order_.back());
        order_.pop_back();
    }
}

}  // namespace qor

qor::GreyList& APP_grey_list()
{
    static qor::GreyList list;
    return list;
}
