/*
 * Implements the TCP connect probe. run() reads the target once and picks one random port for its
 * whole life. It then opens a non-blocking socket per attempt and waits up to answer_wait for it
 * to become writable or for stop, reporting the elapsed time as answered or lost. Before the next
 * attempt it pauses for the rest of the one-second period, or for retry_pause after a local
 * failure.
 */
#include "control_library/bandwidth_shaping/tcp_connect_thread.h"

#include <poll.h>

#include <cstdlib>

#include "platform/socket.h"
#include "platform/tick.h"
#include "platform/timed_wait.h"

namespace kvnet {

std::uint16_t tcp_probe_port_field(int random_value) {
    // Example: 12345 gives 55000 + 2345 = 57345.
    return static_cast<std::uint16_t>(55000 + random_value % 5000);
}

bool tcp_connect_thread::set_target(std::uint32_t target) {
    target_.store(target);
    return true;
}

void tcp_connect_thread::report(std::uint8_t kind, std::uint16_t flag, std::uint32_t value) {
    // A handler cleared while running makes the report vanish.
    if (auto* handler = handler_.load()) handler->on_status(kind, flag, value);
}

void tcp_connect_thread::run() {
    report(report_started, 1, 0);
    const std::uint16_t port_field = tcp_probe_port_field(std::rand());
    const std::uint32_t target = target_.load();
    std::uint32_t pause = 0;
    // The first wait, with pause 0, returns at once unless stop is already set.
    while (platform::timed_wait_any({stop_event()}, pause) == platform::wait_timeout) {
        platform::socket_handle attempt(platform::open_tcp_socket());
        if (!attempt.valid() || !platform::set_non_blocking(attempt.get())) {
            pause = retry_pause;
            continue;
        }
        const std::uint32_t t0 = platform::tick_count();
        // Would-block is the normal start of a non-blocking connect; any other error retries after
        // retry_pause.
        if (platform::connect_to(attempt.get(), target, port_field) != 0 &&
            platform::last_socket_error() != platform::wsa_would_block) {
            pause = retry_pause;
            continue;
        }
        const int woke =
            platform::timed_wait_any({stop_event(), platform::waitable::socket(attempt.get(), POLLOUT)}, answer_wait);
        // Stop ends the loop; the stopped report still follows. A failed wait reports nothing.
        if (woke == 0) break;
        const std::uint32_t elapsed = platform::ticks_between(t0, platform::tick_count());
        if (woke == platform::wait_timeout)
            report(report_result, 1, elapsed);
        else if (woke == 1)
            report(report_result, 0, elapsed);  // a refusal answers as well as an acceptance
        // Example: an answer after 300 ms pauses 700 ms; one over 1000 ms starts the next attempt
        // at once.
        pause = elapsed < attempt_period ? attempt_period - elapsed : 0;
    }
    report(report_stopped, 1, 0);
}

}  // namespace kvnet
