/*
 * Turns each waitable into a pollfd, watching an event's fd for POLLIN and a socket for its own
 * conditions, and polls against a monotonic deadline. The remaining time is recomputed on each
 * round, so restarts after EINTR and lost races for auto-reset events never stretch the total wait
 * past the timeout.
 */
#include "wait.h"

#include <poll.h>
#include <time.h>

#include <cerrno>
#include <vector>

namespace platform {
namespace {

std::uint64_t monotonic_ms() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
}

int remaining_ms(std::uint32_t timeout_ms, std::uint64_t deadline) {
    // -1 is poll's own value for waiting without limit.
    if (timeout_ms == infinite) return -1;
    const std::uint64_t now = monotonic_ms();
    return now >= deadline ? 0 : static_cast<int>(deadline - now);
}

}  // namespace

int wait_any(std::span<const waitable> objects, std::uint32_t timeout_ms) {
    std::vector<pollfd> fds;
    fds.reserve(objects.size());
    for (const auto& object : objects)
        fds.push_back({object.fd, static_cast<short>(object.ev ? POLLIN : object.conditions), 0});

    // When the timeout is infinite the deadline is never consulted.
    const std::uint64_t deadline = monotonic_ms() + (timeout_ms == infinite ? 0 : timeout_ms);
    for (;;) {
        const int ready = ::poll(fds.data(), fds.size(), remaining_ms(timeout_ms, deadline));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return wait_failed;
        }
        if (ready == 0) return wait_timeout;
        // Objects are checked in order, so the lowest signalled index wins when several are ready.
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].revents == 0) continue;
            event* ev = objects[i].ev;
            // Another waiter may have taken an auto-reset event's signal since poll saw it.
            if (ev && ev->mode() == reset_mode::automatic && !ev->try_wait()) continue;
            return static_cast<int>(i);
        }
        // When every ready object was an auto-reset event whose signal was already taken, it polls
        // again with the remaining time, or reports a timeout once the deadline has passed.
        if (timeout_ms != infinite && remaining_ms(timeout_ms, deadline) == 0) return wait_timeout;
    }
}

}  // namespace platform
