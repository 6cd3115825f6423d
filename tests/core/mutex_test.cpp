/*
 * Checks that kvnet::mutex is re-entrant: the owning thread may enter again, another thread gets
 * in only after every enter has a matching leave, and scoped_lock leaves on any scope exit,
 * including an exception.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "control_library/core/mutex.h"

namespace {

TEST(mutex, entered_twice_must_be_left_twice_before_another_thread_enters) {
    kvnet::mutex lock;
    std::atomic<bool> other_entered{false};
    // The try_enter has to come from another thread, because the owner's own try_enter would
    // succeed by re-entry; join makes its outcome visible before the check.
    auto other_tries = [&] {
        std::thread([&] {
            if (lock.try_enter()) {
                other_entered = true;
                lock.leave();
            }
        }).join();
    };

    lock.enter();
    {
        kvnet::scoped_lock again(lock);  // re-entry must not deadlock
        other_tries();
        EXPECT_FALSE(other_entered);
    }
    other_tries();
    EXPECT_FALSE(other_entered) << "one leave of two must not release the lock";
    lock.leave();
    other_tries();
    EXPECT_TRUE(other_entered);
}

TEST(mutex, contended_increments_are_not_lost) {
    kvnet::mutex lock;
    long counter = 0;
    auto work = [&] {
        for (int i = 0; i < 20000; ++i) {
            kvnet::scoped_lock outer(lock);
            kvnet::scoped_lock inner(lock);
            ++counter;
        }
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    // Two threads, each doing 20000 increments under nested locks, must give exactly 40000.
    EXPECT_EQ(counter, 40000);
}

TEST(mutex, scoped_lock_leaves_when_an_error_propagates) {
    kvnet::mutex lock;
    try {
        kvnet::scoped_lock hold(lock);
        throw std::runtime_error("fails while holding");
    } catch (const std::runtime_error&) {
    }
    bool entered = false;
    std::thread([&] {
        entered = lock.try_enter();
        if (entered) lock.leave();
    }).join();
    EXPECT_TRUE(entered);
}

}  // namespace
