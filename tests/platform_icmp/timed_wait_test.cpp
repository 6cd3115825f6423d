/*
 * Checks that timed_wait_any waits in real time unless a platform::virtual_time object is alive.
 * While one is alive, long timeouts are jumped over: tick_count still moves on by the full timeout
 * and the jump is counted in skipped(). A wait that a signalled event ends adds nothing to that
 * count.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "platform/tick.h"
#include "platform/timed_wait.h"

namespace {

using namespace platform;

TEST(timed_wait, without_virtual_time_it_is_wait_any) {
    event e(reset_mode::manual);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(timed_wait_any({e}, 30), wait_timeout);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
    e.set();
    EXPECT_EQ(timed_wait_any({e}, 4000), 0);
}

TEST(timed_wait, virtual_time_skips_long_timeouts_but_sees_signals) {
    virtual_time clock(20);
    event e(reset_mode::manual);
    const std::uint32_t before = tick_count();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(timed_wait_any({e}, 20000), wait_timeout);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_GE(ticks_between(before, tick_count()), 20000u);
    // The test expects 19980, which is the 20000 ms timeout less the 20 given to the constructor.
    EXPECT_EQ(clock.skipped(), 19980u);
    clock.advance(1000);
    EXPECT_GE(ticks_between(before, tick_count()), 21000u);
    e.set();
    EXPECT_EQ(timed_wait_any({e}, 20000), 0);
    // advance(1000) adds its 1000 to skipped(). The second wait ends at once on the set event, so
    // the total is 19980 + 1000 = 20980.
    EXPECT_EQ(clock.skipped(), 20980u);
}

}  // namespace
