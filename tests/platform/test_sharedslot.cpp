// The shared-pointer slot: readers that take copies while writers replace
// the object always hold a whole, live object (the ThreadSanitizer build
// also checks that every copy is ordered against every replacement), and an
// object let go by a replacement may use the slot from its destructor.
#include "platform/SharedSlot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Pair {
    explicit Pair(int v) : a(v), text(std::to_string(v)), b(v) {}
    ~Pair() { a = b = -1; }
    int a;
    std::string text;
    int b;
};

}  // namespace

TEST(SharedSlot, CopiesTakenDuringReplacementsAreWholeAndLive)
{
    qor::SharedSlot<const Pair> slot{std::make_shared<const Pair>(0)};
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r)
        readers.emplace_back([&] {
            while (!stop.load()) {
                auto p = slot.load();
                if (!p || p->a != p->b || p->a < 0 || p->text != std::to_string(p->a)) ++torn;
            }
        });
    std::thread second_writer([&] {
        for (int i = 1; i <= 2000; ++i) slot.exchange(std::make_shared<const Pair>(-i * 2 + 100000));
    });
    for (int i = 1; i <= 2000; ++i) slot = std::make_shared<const Pair>(i);
    second_writer.join();
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(torn.load(), 0);
}

TEST(SharedSlot, ReplacedObjectMayUseTheSlotFromItsDestructor)
{
    struct Node;
    static qor::SharedSlot<Node> slot;
    struct Node {
        Node(int i, int* s) : id(i), seen(s) {}
        int id;
        int* seen;
        ~Node()
        {
            if (auto now = slot.load()) *seen = now->id;  // would deadlock if still locked
        }
    };
    int seen = 0;
    slot.store(std::make_shared<Node>(1, &seen));
    slot.store(std::make_shared<Node>(2, &seen));
    EXPECT_EQ(seen, 2);
    auto old = slot.exchange(nullptr);
    ASSERT_TRUE(old);
    EXPECT_EQ(old->id, 2);
    old.reset();
    EXPECT_EQ(slot.load(), nullptr);
}
