/*
 * Checks that tick_count follows real milliseconds and that set_tick_source can replace the clock.
 * ticks_between works modulo 2^32, so a span across a wrap is still correct, and an empty source
 * brings the system clock back.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/tick.h"

namespace {

TEST(tick, system_tick_advances_in_milliseconds) {
    const std::uint32_t before = platform::tick_count();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::uint32_t elapsed = platform::ticks_between(before, platform::tick_count());
    EXPECT_GE(elapsed, 20u);
    EXPECT_LT(elapsed, 10000u);
}

TEST(tick, hook_drives_time_and_differences_wrap) {
    std::atomic<std::uint32_t> now{0xFFFFFF00u};
    platform::set_tick_source([&] { return now.load(); });
    const std::uint32_t start = platform::tick_count();
    // 0xFFFFFF00 + 0x200 wraps to 0x100, a span of 0x200.
    now += 0x200;  // crosses 2^32
    EXPECT_EQ(platform::tick_count(), 0x100u);
    EXPECT_EQ(platform::ticks_between(start, platform::tick_count()), 0x200u);
    platform::set_tick_source({});
    EXPECT_NE(platform::tick_count(), 0x100u);
}

}  // namespace
