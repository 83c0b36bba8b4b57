#pragma once
// A shared pointer that some threads replace while others take copies of
// it: the host of the service, the resolver, published maps and texts.
//
// Every copy and replacement holds a small mutex for the time of a
// reference-count step, so a reader always gets a whole pointer (object and
// count together) and keeps the object alive for as long as it holds it.
// (std::atomic<std::shared_ptr> of libstdc++ 12 releases its lock bit after
// a load with a relaxed store, which leaves the load's read of the pointer
// unordered against the next store's write.)
//
// An object that a replacement lets go of is destroyed after the mutex is
// released, so its destructor may read or replace the slot itself.

#include <memory>
#include <mutex>
#include <utility>

namespace qor {

template <class T>
class SharedSlot {
public:
    using pointer = std::shared_ptr<T>;

    SharedSlot() = default;
    explicit SharedSlot(pointer initial) : p_(std::move(initial)) {}
    SharedSlot(const SharedSlot&) = delete;
    SharedSlot& operator=(const SharedSlot&) = delete;

    pointer load() const
    {
        std::lock_guard<std::mutex> g(mu_);
        return p_;
    }

    void store(pointer next) { exchange(std::move(next)); }

    // Puts `next` in and returns the pointer it replaced.
    pointer exchange(pointer next)
    {
        std::lock_guard<std::mutex> g(mu_);
        p_.swap(next);
        return next;
    }

    SharedSlot& operator=(pointer next)
    {
        store(std::move(next));
        return *this;
    }

private:
    mutable std::mutex mu_;
    pointer p_;
};

}  // namespace qor
