#pragma once
// Which connection the console ends when it must make room for a new one.
//
// Every open connection counts for the local user who owns its peer socket
// (the console listens on loopback only, so the kernel knows each one); a
// peer whose owner cannot be told counts for one more user, "unknown".
// Room is taken from the user who holds the most connections: that user's
// oldest answered connection, else the one of that user's that has been
// silent longest. A user holding fewer is never the one to lose, so a flood
// only ever ends its own connections, whatever the system's queues, a late
// request head or a slow machine do.
//
// A connection is a candidate only while it is in one of its user's two
// lists (see answered and waiting): one whose request is being checked or
// handled, or one that has shown the credential and waits for its next
// request, is in neither, yet counts for its user. When the users who hold
// the most have no candidate, none is chosen: accepting waits until one of
// theirs becomes a candidate or ends.
//
// Every step costs the same whatever the number of connections held: the
// users are kept ordered by what they hold (a handful of local users; a
// count changes by one per step), and only the fronts of the chosen user's
// lists are looked at.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <utility>

namespace qor::console {

template <class T>
class PageRoom {
    struct Holder;

public:
    // A connection's place: its user, and the list it is in (if any).
    class Seat {
    public:
        bool seated() const { return holder_ != nullptr; }
        bool listed() const { return list_ != nullptr; }

    private:
        friend class PageRoom;
        Holder* holder_ = nullptr;
        std::list<T*>* list_ = nullptr;
        typename std::list<T*>::iterator at_;
    };

    PageRoom() = default;
    PageRoom(const PageRoom&) = delete;
    PageRoom& operator=(const PageRoom&) = delete;

    // A connection is open: it counts for `owner` (nullopt: cannot be told).
    void join(Seat& s, std::optional<uid_t> owner)
    {
        if (s.seated()) leave(s);
        const std::int64_t key = owner ? static_cast<std::int64_t>(*owner) : kUnknown;
        auto [it, made] = holders_.try_emplace(key);
        Holder& h = it->second;
        if (!made) by_held_.erase({h.held, &h});
        h.owner = key;
        ++h.held;
        by_held_.insert({h.held, &h});
        s.holder_ = &h;
    }

    // It is closed: it no longer counts nor can be chosen.
    void leave(Seat& s)
    {
        if (!s.seated()) return;
        unlist(s);
        Holder& h = *s.holder_;
        by_held_.erase({h.held, &h});
        if (--h.held == 0) holders_.erase(h.owner);
        else by_held_.insert({h.held, &h});
        s.holder_ = nullptr;
    }

    // Its last answer is written: it goes behind the user's other answered
    // connections (the oldest goes first).
    void answered(T* c, Seat& s) { put(c, s, &Holder::answered); }
    // It waits for a request, reads one, or has an answer without the
    // credential being taken: it goes behind the user's other waiting
    // connections (the one silent longest goes first). Called again when a
    // byte comes in, it moves to the back: it has been silent shortest.
    void waiting(T* c, Seat& s) { put(c, s, &Holder::waiting); }
    // Being checked, handled, or kept for the credential it showed: no
    // longer a candidate (it still counts).
    void unlist(Seat& s)
    {
        if (!s.listed()) return;
        s.list_->erase(s.at_);
        s.list_ = nullptr;
    }
    bool in_answered(const Seat& s) const { return s.listed() && s.list_ == &s.holder_->answered; }
    bool in_waiting(const Seat& s) const { return s.listed() && s.list_ == &s.holder_->waiting; }

    // The connection to end for room, or nullptr when none may go now.
    T* choose() const
    {
        if (by_held_.empty()) return nullptr;
        const std::size_t most = by_held_.begin()->first;
        // Users tied for the most are looked at in turn (only those).
        for (auto it = by_held_.begin(); it != by_held_.end() && it->first == most; ++it) {
            const Holder& h = *it->second;
            if (!h.answered.empty()) return h.answered.front();
            if (!h.waiting.empty()) return h.waiting.front();
        }
        return nullptr;
    }

    // How many connections the user holds (nullopt: the unknown ones).
    std::size_t held_by(std::optional<uid_t> owner) const
    {
        auto it = holders_.find(owner ? static_cast<std::int64_t>(*owner) : kUnknown);
        return it == holders_.end() ? 0 : it->second.held;
    }
    // Calls f(c) for every candidate, the answered ones first (at stop).
    template <class F>
    void each_candidate(F&& f) const
    {
        for (const auto& [key, h] : holders_) {
            for (T* c : h.answered) f(c);
            for (T* c : h.waiting) f(c);
        }
    }

private:
    static constexpr std::int64_t kUnknown = -1;
    struct Holder {
        std::int64_t owner = kUnknown;
        std::size_t held = 0;
        std::list<T*> answered;
        std::list<T*> waiting;
    };
    struct MostFirst {
        bool operator()(const std::pair<std::size_t, Holder*>& a, const std::pair<std::size_t, Holder*>& b) const
        {
            return a.first != b.first ? a.first > b.first : a.second->owner < b.second->owner;
        }
    };

    void put(T* c, Seat& s, std::list<T*> Holder::*which)
    {
        std::list<T*>& to = s.holder_->*which;
        if (s.list_ == &to) {
            to.splice(to.end(), to, s.at_);
            return;
        }
        unlist(s);
        s.at_ = to.insert(to.end(), c);
        s.list_ = &to;
    }

    std::map<std::int64_t, Holder> holders_;  // node-based: a Holder never moves
    std::set<std::pair<std::size_t, Holder*>, MostFirst> by_held_;
};

}  // namespace qor::console
