#pragma once
// One wait over events and sockets with a timeout, standing in for the system's
// wait-for-multiple-objects and socket event selection.
#include <cstdint>
#include <initializer_list>
#include <span>

#include <poll.h>  // POLLIN and friends name the socket conditions

#include "event.h"

namespace platform {

inline constexpr std::uint32_t infinite = 0xFFFFFFFFu;

// Something a wait can watch: an event, or a socket with the poll conditions of interest.
struct waitable {
    waitable(event& e) : fd(e.fd()), conditions(0), ev(&e) {}  // NOLINT: implicit by design
    static waitable socket(int fd, short poll_conditions) { return waitable(fd, poll_conditions); }

    int fd;
    short conditions;
    event* ev;

private:
    waitable(int f, short c) : fd(f), conditions(c), ev(nullptr) {}
};

inline constexpr int wait_timeout = -1;
inline constexpr int wait_failed = -2;

// Waits until one of the objects is signalled or the timeout (milliseconds, or
// `infinite`) passes. Returns the index of the first signalled object, consuming the
// signal of an auto-reset event, or `wait_timeout`. A socket counts as signalled when
// any of its conditions (or an error or hang-up) holds.
int wait_any(std::span<const waitable> objects, std::uint32_t timeout_ms);
inline int wait_any(std::initializer_list<waitable> objects, std::uint32_t timeout_ms) {
    return wait_any(std::span<const waitable>(objects.begin(), objects.size()), timeout_ms);
}

// True when the event was signalled within the timeout.
inline bool wait_for(event& e, std::uint32_t timeout_ms) { return wait_any({e}, timeout_ms) == 0; }

}  // namespace platform
