/*
 * Stateless arithmetic that the smart limit calls at each evaluation. window_rate turns running
 * byte counters into a rate, adjust_limit and next_drop_divisor move limits from that rate and the
 * smoothed latency, and loss_score, recent_average and lowered_threshold condense probe samples.
 * The queue functions expect samples oldest first and compare ticks by unsigned difference, so a
 * counter wrap keeps their order. Besides return values, the only outputs are cap and changed.
 */
#include "control_library/bandwidth_shaping/intelligent_speed_limit_rules.h"

#include <algorithm>

namespace kvnet {

namespace {

// Ticks wrap every 49.7 days; positions are taken relative to a reference tick so that
// a window across the wrap still orders its samples.
std::int32_t ticks_after(std::uint32_t tick, std::uint32_t reference) {
    // The unsigned difference is read as signed, so spans under about 24.8 days order correctly:
    // tick 5 against reference 0xFFFFFFFB gives 10.
    return static_cast<std::int32_t>(tick - reference);
}

}  // namespace

std::uint32_t window_rate(const std::deque<traffic_sample>& samples, std::uint32_t a, std::uint32_t b) {
    const std::int32_t width = ticks_after(b, a);
    if (width <= 0 || samples.empty()) return 0;
    std::uint64_t newest = 0, oldest = 0;
    // Walking newest to oldest, samples after b are skipped. newest becomes the first sample at or
    // before b, and oldest the first sample before a, which is included before the break. Example:
    // a=1000, b=3000, samples (500,100), (1500,300), (2500,700), (3500,900) give
    // (700-100)*1000/2000 = 300.
    for (auto it = samples.rbegin(); it != samples.rend(); ++it) {
        const std::int32_t position = ticks_after(it->tick, a);
        if (position > width) continue;
        if (newest == 0) newest = it->bytes;
        oldest = it->bytes;
        if (position < 0) break;
    }
    // Counters of a flow that was replaced start again from 0; that is no traffic.
    if (newest < oldest) return 0;
    return static_cast<std::uint32_t>((newest - oldest) * 1000u / static_cast<std::uint32_t>(width));
}

std::uint32_t adjust_limit(const limit_inputs& in, std::uint32_t& cap, std::uint32_t limit) {
    const double rate = in.rate;
    // Example: limit 100000 makes the rate low below 60000 and high above 105000.
    const int rate_class = rate < 0.6 * limit ? -1 : rate > 1.05 * limit ? 1 : 0;
    if (in.rate < in.floor && rate_class == -1) return limit;

    if (in.latency >= in.deadline) {
        // Example: rate 90000, cap 200000, floor 5000 gives cap max(72000, 100000, 10000) =
        // 100000, and the limit becomes min(100000, 80000) = 80000.
        cap = std::max({static_cast<std::uint32_t>(0.8 * rate), cap / 2, 2 * in.floor});
        if (rate_class == 1) return limit;
        const auto cut = static_cast<std::uint32_t>(std::min(static_cast<double>(cap), 0.8 * limit));
        return std::max(cut, in.floor);
    }

    const int latency_class = in.latency < 0.8 * in.half ? -1 : in.latency > in.half ? 1 : 0;
    if (latency_class == 1) {
        if (rate_class == 1) return limit;
        const std::uint32_t step = std::max(cap / 32, in.floor);
        if (limit <= step) return in.floor;
        // An unlimited flow gets twice its real rate, kept between the floor and one below
        // unlimited.
        if (limit == unlimited) {
            const std::uint64_t doubled = 2ull * in.rate;
            return static_cast<std::uint32_t>(std::max<std::uint64_t>(std::min<std::uint64_t>(doubled, unlimited - 1), in.floor));
        }
        return std::max(limit - step, in.floor);
    }
    if (latency_class == 0 || rate_class == -1) return limit;
    // A low latency doubles the limit up to the cap, then climbs by the larger of cap/32 and the
    // floor.
    if (limit < cap) return static_cast<std::uint32_t>(std::min<std::uint64_t>(2ull * limit, cap));
    const std::uint64_t raised = static_cast<std::uint64_t>(limit) + std::max(cap / 32, in.floor);
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(raised, unlimited - 1));
}

std::uint32_t next_drop_divisor(std::uint32_t divisor, std::uint32_t rate, std::uint32_t previous_limit, bool& changed) {
    changed = false;
    std::uint64_t ratio;
    if (previous_limit == 0) {
        // A flow held at 0 that still receives is far above its limit; with no traffic
        // there is nothing to judge.
        if (rate == 0) return divisor;
        ratio = 121;
    } else {
        // Example: rate 50000 against limit 100000 gives 50, under 60, so the divisor goes up by
        // one, at most to 12.
        ratio = static_cast<std::uint64_t>(rate) * 100u / previous_limit;
    }
    if (ratio < 60) {
        changed = true;
        return std::min(divisor + 1, 12u);
    }
    if (ratio > 120) {
        changed = true;
        return std::max(divisor - 1, 2u);
    }
    return divisor;
}

std::uint32_t loss_score(const std::deque<probe_sample>& samples, std::uint32_t now) {
    std::uint32_t score = 0;
    for (const auto& sample : samples) {
        if (now - sample.tick >= 30000) continue;
        // Halving before each addition makes newer losses weigh more: lost, answered, lost gives
        // 512, 256, then 640.
        score >>= 1;
        if (sample.lost) score += 512;
    }
    return score;
}

std::uint32_t recent_average(const std::deque<probe_sample>& samples, std::uint32_t now) {
    if (samples.empty()) return 0;
    std::uint64_t sum = 0;
    std::uint32_t count = 0;
    // Stops at the first sample 20 s old or older, so it relies on the oldest-first order.
    for (auto it = samples.rbegin(); it != samples.rend() && now - it->tick < 20000; ++it) {
        sum += it->value;
        ++count;
    }
    return count == 0 ? samples.back().value : static_cast<std::uint32_t>(sum / count);
}

std::uint32_t lowered_threshold(std::uint32_t threshold, std::uint32_t count, std::uint32_t floor) {
    // Example: threshold 100, count 50, floor 10 gives max(40, 80, 10) = 80.
    const auto from_count = static_cast<std::uint32_t>(0.8 * count);
    if (threshold == unlimited) return std::max(from_count, floor);
    return std::max({from_count, static_cast<std::uint32_t>(0.8 * threshold), floor});
}

std::uint32_t ping_status_of(std::uint32_t smoothed_ping, std::uint32_t deadline) {
    if (deadline == 0) return 100;
    // Only a zero deadline is special; otherwise 150 ms gives 50, and 300 ms or more gives 100.
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(smoothed_ping) * 100 / 300, 100));
}

}  // namespace kvnet
