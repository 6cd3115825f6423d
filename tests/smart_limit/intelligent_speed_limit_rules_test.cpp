/*
 * Checks the smart limit's pure rule functions against hand-worked numbers: the byte rate over a
 * tick window, the per-evaluation limit adjustment with its cap, the drop divisor step, the probe
 * loss score and recent average, threshold lowering and the ping status scale. Every test calls
 * the rules directly with plain values, with no device, thread or clock involved. adjust_limit is
 * the one rule here that also writes through an argument, the cap. Tests that need independent
 * results reset the cap before each call, while the long-run tests feed each result back in as the
 * next limit.
 */
#include <gtest/gtest.h>

#include "control_library/bandwidth_shaping/intelligent_speed_limit_rules.h"

namespace {

using namespace kvnet;

// Builds rule inputs from a latency, a measured rate and a floor. The fixed 300 and 150 sit where
// the rows below see the congested class begin and the keep class end, so latency 300 already
// counts as congested and 151 already steps down.
limit_inputs at(std::uint32_t latency, std::uint32_t rate, std::uint32_t floor = 2000) {
    return {latency, rate, 300, 150, floor};
}

TEST(window_rate, uses_newest_and_oldest_counters_over_the_nominal_window) {
    // One sample every 100 ms, 1000 bytes apart: 10000 bytes per second.
    std::deque<traffic_sample> samples;
    // Counters are 1000 bytes apart and ticks 100 ms apart, from counter 5000 at tick 10000 up to
    // counter 35000 at tick 13000.
    for (std::uint32_t i = 0; i <= 30; ++i) samples.push_back({1000ull * i + 5000, 10000 + 100 * i});

    // The walk ends with the first sample older than the window, so 11 steps count.
    EXPECT_EQ(window_rate(samples, 11000, 12000), 11000u);
    // The first sample before the window is included, and the divisor stays the window's.
    std::deque<traffic_sample> uneven{{1000, 1000}, {1500, 1300}, {4000, 1500}};
    // Window 1200 to 1400: the newest in-window sample is 1500 at tick 1300 and the first older
    // one is 1000 at tick 1000, so 500 bytes over the window's 200 ms give 2500.
    EXPECT_EQ(window_rate(uneven, 1200, 1400), 2500u);
    // An empty or reversed window gives 0, and so does an empty deque.
    EXPECT_EQ(window_rate(samples, 12000, 12000), 0u);
    EXPECT_EQ(window_rate(samples, 12000, 11000), 0u);
    EXPECT_EQ(window_rate({}, 11000, 12000), 0u);
}

TEST(window_rate, zero_counters_do_not_count_as_newest_and_windows_cross_the_tick_wrap) {
    std::deque<traffic_sample> samples{{0, 900}, {4000, 1000}, {0, 1100}};
    // The newest in-window counter is 0, so the next older one supplies N.
    EXPECT_EQ(window_rate(samples, 900, 1100), 20000u);
    samples = {{1000, 1000}, {3000, 1100}, {0, 1200}};
    // The same rule with a zero newest counter: 3000 at tick 1100 minus 1000 at tick 1000, over
    // the 200 ms window, gives 10000.
    EXPECT_EQ(window_rate(samples, 1000, 1200), (3000u - 1000u) * 1000u / 200u);

    std::deque<traffic_sample> wrapping{{10000, 0xFFFFFF9Cu}, {20000, 0u}, {30000, 100u}};
    // The window runs from 100 ms before the tick wrap to 100 ms after it, a 200 ms span, so 30000
    // - 10000 bytes over it is 100000.
    EXPECT_EQ(window_rate(wrapping, 0xFFFFFF9Cu, 100u), 100000u);

    std::deque<traffic_sample> replaced_flow{{90000, 1000}, {500, 1100}};
    // A counter that falls from 90000 to 500 gives 0, not a wrapped difference.
    EXPECT_EQ(window_rate(replaced_flow, 1000, 1100), 0u);
}

TEST(adjust_limit, latency_classes_around_half_the_deadline) {
    // A used limit (rate class 0) below its cap: class -1 doubles, 0 keeps, +1 steps down.
    struct row {
        std::uint32_t latency;
        std::uint32_t expected;
    };
    const row rows[] = {{119, 200000}, {120, 100000}, {150, 100000}, {151, 90000}, {299, 90000}, {300, 80000}};
    for (const auto& r : rows) {
        // adjust_limit may write the cap, so each row starts again from 320000.
        std::uint32_t cap = 320000;
        // With limit and rate both 100000: below 120 the limit doubles to 200000, from 120 to 150
        // it holds, from 151 to 299 it loses 10000 (320000 / 32), and at 300 it is cut to 0.8,
        // which is 80000.
        EXPECT_EQ(adjust_limit(at(r.latency, 100000), cap, 100000), r.expected) << "latency " << r.latency;
    }
}

TEST(adjust_limit, congested_rule_sets_cap_and_cuts_without_going_below_the_floor) {
    std::uint32_t cap = 320000;
    // From an unlimited limit, a congested evaluation halves the cap to 160000 and returns that
    // halved cap as the new limit.
    EXPECT_EQ(adjust_limit(at(300, 50000), cap, unlimited), 160000u);
    EXPECT_EQ(cap, 160000u);

    cap = 320000;
    EXPECT_EQ(adjust_limit(at(500, 1000), cap, unlimited), unlimited) << "unused and below the floor";
    EXPECT_EQ(cap, 320000u);

    cap = 320000;
    EXPECT_EQ(adjust_limit(at(400, 200000), cap, 100000), 100000u) << "rate above the limit keeps it";
    EXPECT_EQ(cap, 160000u);

    // Long congestion: 0.8 per evaluation used to reach 0 and block the flow for good.
    std::uint32_t limit = 100000;
    cap = 320000;
    // Each congested evaluation at full use cuts the limit and halves the cap, until the two stop
    // at the floor of 2000 and at twice the floor, 4000.
    for (int i = 0; i < 200; ++i) limit = adjust_limit(at(300, limit), cap, limit);
    EXPECT_EQ(limit, 2000u);
    EXPECT_EQ(cap, 4000u);
    // Once the line is idle again the limit eases back up from the floor.
    limit = adjust_limit(at(50, limit), cap, limit);
    EXPECT_EQ(limit, 4000u);
}

TEST(adjust_limit, easing_from_the_floor_doubles_up_to_the_cap_then_adds_a_32nd) {
    std::uint32_t cap = 320000, limit = 2000;
    std::vector<std::uint32_t> seen;
    for (int i = 0; i < 10; ++i) {
        limit = adjust_limit(at(100, limit), cap, limit);  // the flow uses its whole limit
        seen.push_back(limit);
    }
    // Doubling runs from 2000 to 256000, the next doubling is clipped at the 320000 cap, and after
    // that each rise adds 320000 / 32 = 10000.
    EXPECT_EQ(seen, (std::vector<std::uint32_t>{4000, 8000, 16000, 32000, 64000, 128000, 256000, 320000, 330000, 340000}));
}

TEST(adjust_limit, stepping_down_between_half_and_deadline) {
    std::uint32_t cap = 320000;
    EXPECT_EQ(adjust_limit(at(200, 3000), cap, unlimited), 6000u) << "unlimited becomes twice the rate";
    EXPECT_EQ(adjust_limit(at(200, 1500), cap, unlimited), unlimited) << "unused and below the floor";
    EXPECT_EQ(adjust_limit(at(100, 30000), cap, unlimited), unlimited) << "easing never touches an unused limit";
    cap = 320000;
    // The step is 320000 / 32 = 10000, so a 10000 limit minus the step would reach 0, and the
    // floor of 2000 is used instead.
    EXPECT_EQ(adjust_limit(at(200, 9000), cap, 10000), 2000u) << "limit at or below the step goes to the floor";
    EXPECT_EQ(adjust_limit(at(200, 200000), cap, 100000), 100000u) << "rate class +1 keeps it";
}

TEST(drop_divisor, ratio_bounds_and_divisor_range) {
    struct row {
        std::uint32_t divisor, rate, previous;
        std::uint32_t expected;
        bool changed;
    };
    // With previous 100, a rate of 59 (under 60 %) raises the divisor, 60 to 120 keeps it and 121
    // lowers it. 12 and 2 are the ends of its range, where changed is still true even though the
    // value holds. A zero previous with a zero rate keeps the divisor; with any other rate it
    // lowers it.
    const row rows[] = {
        {7, 59, 100, 8, true},    {7, 60, 100, 7, false},   {7, 120, 100, 7, false}, {7, 121, 100, 6, true},
        {12, 0, 100, 12, true},   {2, 500, 100, 2, true},   {7, 0, 0, 7, false},     {7, 10, 0, 6, true},
        {7, 100000000, unlimited, 8, true},  // 32-bit products would wrap here
    };
    for (const auto& r : rows) {
        bool changed = false;
        EXPECT_EQ(next_drop_divisor(r.divisor, r.rate, r.previous, changed), r.expected)
            << r.divisor << " " << r.rate << " " << r.previous;
        EXPECT_EQ(changed, r.changed);
    }
}

TEST(probe_samples, loss_score_weights_newest_losses_and_forgets_old_ones) {
    const std::uint32_t now = 100000;
    std::deque<probe_sample> samples;
    // Twelve samples, one a second, the newest 1000 ms before now.
    for (int i = 0; i < 12; ++i) samples.push_back({now - 1000 * (12 - i), 10, false});
    EXPECT_EQ(loss_score(samples, now), 0u);
    samples.back().lost = true;
    // Weights double toward the newest: a loss on the newest scores 512, on the third newest 128,
    // on the tenth newest 1, and on the eleventh newest nothing.
    EXPECT_EQ(loss_score(samples, now), 512u);
    samples.back().lost = false;
    samples[samples.size() - 3].lost = true;
    EXPECT_EQ(loss_score(samples, now), 128u);
    samples[samples.size() - 10].lost = true;
    EXPECT_EQ(loss_score(samples, now), 129u);
    samples[samples.size() - 11].lost = true;  // eleventh newest: shifted out
    EXPECT_EQ(loss_score(samples, now), 129u);
    samples.push_front({now - 30000, 10, true});  // too old to be considered
    EXPECT_EQ(loss_score(samples, now), 129u);
}

TEST(probe_samples, recent_average_over_twenty_seconds) {
    const std::uint32_t now = 100000;
    std::deque<probe_sample> samples{{now - 25000, 9000, false}, {now - 15000, 1000, false}, {now - 1000, 1999, false}};
    // Only samples within 20 s of now count, so (1000 + 1999) / 2 truncates to 1499.
    EXPECT_EQ(recent_average(samples, now), 1499u);
    samples = {{now - 25000, 9000, false}, {now - 21000, 1500, false}};
    EXPECT_EQ(recent_average(samples, now), 1500u) << "none recent: the newest value";
}

TEST(probe_samples, threshold_lowering) {
    std::uint32_t t = lowered_threshold(unlimited, 60, 50);
    // The threshold becomes 0.8 of the count, but never below the third argument: 0.8 * 60 = 48
    // gives 50, 0.8 * 100 gives 80, and then 0.8 * 90 gives 72.
    EXPECT_EQ(t, 50u);
    t = lowered_threshold(unlimited, 100, 50);
    EXPECT_EQ(t, 80u);
    t = lowered_threshold(t, 90, 50);
    EXPECT_EQ(t, 72u);
}

TEST(ping_status, fixed_300_ms_scale) {
    // The scale stays 300 ms whatever the deadline and is capped at 100: 150 gives 50 at a
    // deadline of 300 or 1000, 450 gives 100, and a zero deadline gives 100.
    EXPECT_EQ(ping_status_of(150, 300), 50u);
    EXPECT_EQ(ping_status_of(450, 300), 100u);
    EXPECT_EQ(ping_status_of(0, 0), 100u);
    EXPECT_EQ(ping_status_of(150, 1000), 50u);
}

}  // namespace
