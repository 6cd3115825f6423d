#pragma once
// The arithmetic of the smart limit, free of threads and devices: traffic windows,
// the limit adjustment, the receive drop divisor, and the probes' loss scores.
#include <cstdint>
#include <deque>

namespace kvnet {

inline constexpr std::uint32_t unlimited = 0xFFFFFFFFu;

struct traffic_sample {
    std::uint64_t bytes;
    std::uint32_t tick;
};

struct probe_sample {
    std::uint32_t tick;
    std::uint32_t value;
    bool lost;
};

// Bytes per second over [a, b] from a queue of running byte counters (oldest first).
// The divisor is the nominal window, not the distance between the samples used.
std::uint32_t window_rate(const std::deque<traffic_sample>& samples, std::uint32_t a, std::uint32_t b);

struct limit_inputs {
    std::uint32_t latency;   // smoothed latency
    std::uint32_t rate;      // bytes per second the flow really moved
    std::uint32_t deadline;  // latency at which the line counts as congested
    std::uint32_t half;      // half the deadline
    std::uint32_t floor;     // lowest limit
};

// Adjusts one limit (and its easing cap) after an evaluation. Returns the new limit.
// The limit never falls below the floor: a limit of 0 would block the flow for good,
// since no rule can raise it again.
std::uint32_t adjust_limit(const limit_inputs& in, std::uint32_t& cap, std::uint32_t limit);

// The receive drop divisor after a receive rate `rate` against the previous limit;
// `changed` tells whether the drop probability must be sent again.
std::uint32_t next_drop_divisor(std::uint32_t divisor, std::uint32_t rate, std::uint32_t previous_limit, bool& changed);

// Weighted count of recent losses: the newest considered sample weighs 512, the one
// before it 256, and so on; samples older than 30 s do not count.
std::uint32_t loss_score(const std::deque<probe_sample>& samples, std::uint32_t now);

// Mean value of the samples of the last 20 s; the newest sample's value when none is that recent.
std::uint32_t recent_average(const std::deque<probe_sample>& samples, std::uint32_t now);

// Lowers an adaptive threshold (unlimited = not yet lowered) after a count that saw losses.
std::uint32_t lowered_threshold(std::uint32_t threshold, std::uint32_t count, std::uint32_t floor);

// Congestion status 0..100 on the fixed 300 ms scale.
std::uint32_t ping_status_of(std::uint32_t smoothed_ping, std::uint32_t deadline);

}  // namespace kvnet
