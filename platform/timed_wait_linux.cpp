/*
 * Puts timed waits on virtual time with three atomics shared with the tick source. The constructor
 * stores the slice and zeroes the offset, then installs a tick source that adds the offset to real
 * milliseconds, and only after that turns virtual mode on. The destructor turns virtual mode off
 * first and then restores the system tick.
 */
#include "platform/timed_wait.h"

#include <time.h>

#include <atomic>

#include "platform/tick.h"

namespace platform {
namespace {

std::atomic<bool> virtual_active{false};
std::atomic<std::uint64_t> virtual_offset{0};
std::atomic<std::uint32_t> slice_ms{50};

std::uint32_t real_tick() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(now.tv_sec) * 1000u + now.tv_nsec / 1000000u);
}

}  // namespace

int timed_wait_any(std::span<const waitable> objects, std::uint32_t timeout_ms) {
    const std::uint32_t slice = slice_ms.load();
    // Inactive virtual time, waits without limit and timeouts no longer than the slice all go
    // straight to a real wait_any.
    if (!virtual_active.load() || timeout_ms == infinite || timeout_ms <= slice) return wait_any(objects, timeout_ms);
    const int result = wait_any(objects, slice);
    // Only a timeout skips time. With a timeout of 4000 and a slice of 100, the real wait is 100
    // ms and the offset grows by 3900, so the tick shows about 4000 ms passed. A signalled object
    // returns without adding anything.
    if (result == wait_timeout) virtual_offset.fetch_add(timeout_ms - slice);
    return result;
}

virtual_time::virtual_time(std::uint32_t real_slice_ms) {
    slice_ms.store(real_slice_ms);
    virtual_offset.store(0);
    // The sum is taken in 64 bits and cut to 32, so the virtual tick wraps like the real one.
    set_tick_source([] { return static_cast<std::uint32_t>(real_tick() + virtual_offset.load()); });
    virtual_active.store(true);
}

virtual_time::~virtual_time() {
    virtual_active.store(false);
    set_tick_source({});
}

void virtual_time::advance(std::uint32_t ms) { virtual_offset.fetch_add(ms); }

std::uint64_t virtual_time::skipped() const { return virtual_offset.load(); }

}  // namespace platform
