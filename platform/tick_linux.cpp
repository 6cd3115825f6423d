/*
 * Serves tick_count either from a test-installed function or from CLOCK_MONOTONIC milliseconds cut
 * to 32 bits. The installed function is held through a shared_ptr, so tick_count copies the
 * pointer under the lock and calls the function outside it. A concurrent set_tick_source can then
 * replace the source without destroying the one still running.
 */
#include "tick.h"

#include <time.h>

#include <memory>
#include <mutex>

namespace platform {
namespace {

std::mutex source_lock;
std::shared_ptr<const std::function<std::uint32_t()>> installed_source;

std::uint32_t system_tick() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const auto ms = static_cast<std::uint64_t>(now.tv_sec) * 1000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
    // The cast keeps the low 32 bits, so the tick wraps every 2^32 ms, about 49.7 days;
    // ticks_between tolerates that wrap.
    return static_cast<std::uint32_t>(ms);
}

}  // namespace

std::uint32_t tick_count() {
    std::shared_ptr<const std::function<std::uint32_t()>> source;
    {
        std::lock_guard guard(source_lock);
        source = installed_source;
    }
    return source ? (*source)() : system_tick();
}

void set_tick_source(std::function<std::uint32_t()> source) {
    std::lock_guard guard(source_lock);
    if (source)
        installed_source = std::make_shared<const std::function<std::uint32_t()>>(std::move(source));
    else
        installed_source.reset();
}

}  // namespace platform
