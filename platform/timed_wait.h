#pragma once
// The waits of the probes and traces. They behave exactly as wait_any, but a test can
// put them on virtual time: a wait that would time out after more than a short real
// slice returns after that slice and moves the tick forward by the rest, so that a
// 4000 ms or 20000 ms wait costs milliseconds while answers from the network still
// arrive in real time.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>

#include "platform/wait.h"

namespace platform {

int timed_wait_any(std::span<const waitable> objects, std::uint32_t timeout_ms);
inline int timed_wait_any(std::initializer_list<waitable> objects, std::uint32_t timeout_ms) {
    return timed_wait_any(std::span<const waitable>(objects.begin(), objects.size()), timeout_ms);
}

// While it lives, ticks are real milliseconds plus a virtual offset, and timed waits
// longer than `real_slice_ms` really wait only that long before they time out and add
// the rest of their timeout to the offset. Waits without limit stay real. One at a time.
class virtual_time {
public:
    explicit virtual_time(std::uint32_t real_slice_ms = 50);
    ~virtual_time();
    virtual_time(const virtual_time&) = delete;
    virtual_time& operator=(const virtual_time&) = delete;

    // Moves the tick forward at once.
    void advance(std::uint32_t ms);
    // Total virtual milliseconds added so far.
    std::uint64_t skipped() const;
};

}  // namespace platform
