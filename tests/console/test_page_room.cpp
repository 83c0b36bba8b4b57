// Who goes when the console makes room: always one of the user who holds the
// most connections, never another user's.
#include "console/PageRoom.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <random>

using qor::console::PageRoom;

namespace {

struct Conn {
    std::optional<uid_t> owner;
    PageRoom<Conn>::Seat seat;
};

// Connections made, ended and moved between states by hand.
struct Room {
    PageRoom<Conn> room;
    std::deque<std::unique_ptr<Conn>> all;

    Conn* open(std::optional<uid_t> owner)
    {
        all.push_back(std::make_unique<Conn>());
        Conn* c = all.back().get();
        c->owner = owner;
        room.join(c->seat, owner);
        room.waiting(c, c->seat);
        return c;
    }
    void close(Conn* c) { room.leave(c->seat); }
    std::size_t open_count() const
    {
        std::size_t n = 0;
        for (const auto& c : all) n += c->seat.seated();
        return n;
    }
};

constexpr uid_t kAdmin = 1000;
constexpr uid_t kFlood = 65534;

}  // namespace

// Beside the administrator's connections in every state, a flood from one
// user and one of sockets whose owner is gone, renewed as they end, at a
// limit of 64: every connection ended is the flood's own.
TEST(PageRoom, AFloodOnlyEverEndsItsOwnConnections)
{
    Room r;
    Conn* waiting = r.open(kAdmin);      // its request on its way
    Conn* answered = r.open(kAdmin);     // answered, over
    r.room.answered(answered, answered->seat);
    Conn* handled = r.open(kAdmin);      // being handled: not a candidate
    r.room.unlist(handled->seat);
    Conn* other = r.open(0);             // root's, say a tunnel
    std::mt19937 rng(7);
    int ended_flood = 0, ended_unknown = 0;
    for (int i = 0; i < 5000; ++i) {
        const bool unknown = rng() % 4 == 0;
        if (r.open_count() >= 64) {
            Conn* c = r.room.choose();
            ASSERT_NE(c, nullptr) << i;
            ASSERT_TRUE(c != waiting && c != answered && c != handled && c != other) << i;
            ASSERT_TRUE(!c->owner || *c->owner == kFlood) << i;
            (c->owner ? ended_flood : ended_unknown)++;
            r.close(c);
        }
        Conn* c = r.open(unknown ? std::nullopt : std::optional<uid_t>(kFlood));
        // Some of the flood's send a byte now and then: silent shortest.
        if (rng() % 3 == 0) r.room.waiting(c, c->seat);
    }
    EXPECT_GT(ended_flood, 0);
    EXPECT_GT(ended_unknown, 0);  // the owners that cannot be told are one more user
    EXPECT_EQ(r.room.held_by(kAdmin), 3u);
    EXPECT_EQ(r.room.held_by(0), 1u);
}

// Of the user who holds the most: the oldest answered, then the one silent
// longest; a byte moves a connection behind the others.
TEST(PageRoom, OfThatUserTheOldestAnsweredThenTheSilentLongestGoes)
{
    Room r;
    Conn* a = r.open(kFlood);
    Conn* b = r.open(kFlood);
    Conn* c = r.open(kFlood);
    r.open(kAdmin);
    EXPECT_EQ(r.room.choose(), a);
    r.room.waiting(a, a->seat);  // a byte from a
    EXPECT_EQ(r.room.choose(), b);
    r.room.answered(c, c->seat);
    EXPECT_EQ(r.room.choose(), c);
    r.close(c);
    EXPECT_EQ(r.room.choose(), b);
}

// When the user who holds the most has no candidate (each of its
// connections being handled or kept), a user who holds fewer still keeps
// theirs: none is chosen. A tie is not "fewer".
TEST(PageRoom, AUserHoldingFewerIsNeverChosen)
{
    Room r;
    Conn* f1 = r.open(kFlood);
    Conn* f2 = r.open(kFlood);
    r.room.unlist(f1->seat);
    r.room.unlist(f2->seat);
    Conn* admin = r.open(kAdmin);
    EXPECT_EQ(r.room.choose(), nullptr);
    Conn* admin2 = r.open(kAdmin);  // now tied at two each
    EXPECT_EQ(r.room.choose(), admin);
    r.room.waiting(f2, f2->seat);  // the flood's own becomes a candidate
    Conn* chosen = r.room.choose();
    EXPECT_TRUE(chosen == admin || chosen == f2);
    r.close(admin);
    EXPECT_EQ(r.room.choose(), f2);
    r.close(admin2);
    r.close(f1);
    r.close(f2);
    EXPECT_EQ(r.room.choose(), nullptr);
    EXPECT_EQ(r.room.held_by(kFlood), 0u);
}
