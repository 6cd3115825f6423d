/*
 * Checks platform::event with wait_any. A manual event stays signalled until reset, and an
 * automatic one is consumed by each successful wait. wait_any reports the lowest signalled index
 * among events and sockets, or platform::wait_timeout when none is signalled. A timeout of 0 only
 * polls, and the threaded tests use short sleeps to make a set happen after the waiters have
 * started.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/wait.h"

namespace {

using platform::event;
using platform::reset_mode;
using platform::wait_any;
using platform::waitable;

TEST(event_wait, manual_reset_stays_signalled_until_reset) {
    event e(reset_mode::manual);
    EXPECT_EQ(wait_any({e}, 0), platform::wait_timeout);
    e.set();
    // A second set does not stack, so a single reset clears the event.
    e.set();
    EXPECT_EQ(wait_any({e}, 0), 0);
    EXPECT_EQ(wait_any({e}, 0), 0);
    e.reset();
    EXPECT_EQ(wait_any({e}, 0), platform::wait_timeout);
}

TEST(event_wait, auto_reset_releases_one_waiter_per_signal) {
    event e(reset_mode::automatic, true);
    EXPECT_TRUE(e.try_wait());
    // The true argument starts the event signalled, and the first try_wait consumes that signal.
    EXPECT_FALSE(e.try_wait());
    e.set();
    EXPECT_EQ(wait_any({e}, 0), 0);
    EXPECT_EQ(wait_any({e}, 0), platform::wait_timeout);
}

TEST(event_wait, auto_reset_signal_wakes_exactly_one_of_two_waiters) {
    event e(reset_mode::automatic);
    std::atomic<int> woken{0};
    auto waiter = [&] {
        if (wait_any({e}, 300) == 0) ++woken;
    };
    std::thread a(waiter), b(waiter);
    // Both threads are blocked before the set, and the one not woken gives up after 300 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    e.set();
    a.join();
    b.join();
    EXPECT_EQ(woken.load(), 1);
}

TEST(event_wait, reports_first_signalled_index_among_events_and_sockets) {
    event first(reset_mode::manual), second(reset_mode::manual);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    const waitable objects[] = {first, second, waitable::socket(pair[0], POLLIN)};

    EXPECT_EQ(wait_any(objects, 0), platform::wait_timeout);
    ASSERT_EQ(::write(pair[1], "x", 1), 1);
    // Here only the socket is readable; after each later set, the lowest signalled index wins
    // rather than the most recent one.
    EXPECT_EQ(wait_any(objects, 0), 2);
    second.set();
    EXPECT_EQ(wait_any(objects, 0), 1);
    first.set();
    EXPECT_EQ(wait_any(objects, 0), 0);
    ::close(pair[0]);
    ::close(pair[1]);
}

TEST(event_wait, timeout_elapses_and_a_later_set_wakes_an_infinite_wait) {
    event e(reset_mode::manual);
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(wait_any({e}, 30), platform::wait_timeout);
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(30));

    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        e.set();
    });
    EXPECT_EQ(wait_any({e}, platform::infinite), 0);
    setter.join();
}

}  // namespace
