// The smart limit against the process-wide driver channel on a recording device, with
// time driven through the tick hook. The probes are not started: reports are fed to the
// controller's receivers as the probes would send them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cstring>
#include <map>
#include <memory>

#include "control_library/bandwidth_shaping/intelligent_speed_limit.h"
#include "control_library/driver_channel/driver_interface.h"
#include "control_library/driver_channel/net_flow_obj.h"
#include "fake_iphlpapi.h"
#include "platform/tick.h"
#include "recording_device.h"

namespace {

using test::recorded_request;
using test::scripted_reply;

// Control codes of the driver requests the tests answer or decode from the device's recording.
constexpr std::uint32_t code_create_flow = 0x12CCA4;
constexpr std::uint32_t code_flow_speed = 0x12CCC4;
constexpr std::uint32_t code_section_speed = 0x12CCCC;
constexpr std::uint32_t code_query_flow = 0x12CCD0;
constexpr std::uint32_t code_drop = 0x12CCDC;
// hand_over_flows resets next_flow_id to send_id and the create answer hands ids out in order, so
// the send, UDP send and receive flows get 11, 12 and 13.
constexpr std::int32_t send_id = 11, udp_send_id = 12, recv_id = 13;

// Reads a host-order 32-bit value at a byte offset; the offset plus 4 must lie within bytes.
std::uint32_t u32_at(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
    std::uint32_t value = 0;
    std::memcpy(&value, bytes.data() + offset, 4);
    return value;
}

// Copies the first width bytes of value's in-memory form, so width is at most 8. Replies use 8 for
// handled byte counters and 4 for section counts and flow ids.
std::vector<std::uint8_t> bytes_of(std::uint64_t value, std::size_t width) {
    std::vector<std::uint8_t> out(width);
    std::memcpy(out.data(), &value, width);
    return out;
}

// One decoded flow-speed request: the flow id at offset 0 and the values at offsets 4 and 8. The
// defaulted == lets whole expected lists be compared.
struct flow_speed {
    std::int32_t flow;
    std::uint32_t rate, interval;
    bool operator==(const flow_speed&) const = default;
};

// One decoded section request, read from unaligned offsets: flow at 0, the protocol byte at 4 (6
// for TCP, 17 for UDP), the count at 5 and the period at 9.
struct section_setting {
    std::int32_t flow;
    std::uint8_t protocol;
    std::uint32_t count, period;
    bool operator==(const section_setting&) const = default;
};

// Printers that let gtest failure messages show decoded requests instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const flow_speed& s) {
    return out << "{flow " << s.flow << ", " << s.rate << ", " << s.interval << "}";
}
std::ostream& operator<<(std::ostream& out, const section_setting& s) {
    return out << "{flow " << s.flow << ", " << int(s.protocol) << ", " << s.count << ", " << s.period << "}";
}

class smart_limit : public ::testing::Test {
protected:
    void SetUp() override {
        // Ticks come only from now, so time moves just where a test adds to it and every
        // evaluation can be repeated.
        platform::set_tick_source([this] { return now.load(); });
        test::install_fake_iphlpapi(true, true);
        // Every request goes through answer, which supplies flow ids and counter values.
        device.script([this](const recorded_request& r) { return answer(r); });
        ASSERT_TRUE(driver().start_driver());
        driver().stop();  // the endpoint loop's passes would only add noise here
    }
    void TearDown() override {
        // The controller holds raw pointers to the flows, so it must be destroyed before they are.
        // The tick source is reset last, once nothing can read it.
        controller.reset();
        flows.clear();
        driver().stop_driver();
        test::remove_fake_iphlpapi();
        platform::set_tick_source({});
    }

    static kvnet::driver_interface& driver() { return kvnet::the_driver_interface(); }

    scripted_reply answer(const recorded_request& r) {
        // Runs under counters_lock because advance updates the counters from the test thread,
        // while in the threaded test the controller may query them. Byte 5 of a query picks the
        // value: 0 asks for the handled byte counter and anything else for the section count. A
        // flow never set reads 0.
        std::lock_guard guard(counters_lock);
        if (r.code == code_create_flow) return {0, bytes_of(next_flow_id++, 4)};
        if (r.code == code_query_flow) {
            const auto flow = static_cast<std::int32_t>(u32_at(r.input, 1));
            return r.input[5] == 0 ? scripted_reply{0, bytes_of(handled[flow], 8)}
                                   : scripted_reply{0, bytes_of(sections[flow], 4)};
        }
        return test::recording_device::willing_reply(r);
    }

    // Creates the client's three flows and hands them over.
    void hand_over_flows(bool send = true, bool udp_send = true, bool recv = true) {
        const std::uint32_t empty_mask = 0;
        next_flow_id = send_id;
        for (int i = 0; i < 3; ++i)
            flows.push_back(std::make_unique<kvnet::net_flow_obj>(driver(), i == 2, 2, i == 1, i != 2, &empty_mask,
                                                                  0xFFFFFFFF, 100, 1000));
        // The flags let a test create the flows but hand them over itself, after configuring the
        // controller.
        if (send) controller->set_send_flow(flows[0].get());
        if (udp_send) controller->set_udp_send_flow(flows[1].get());
        if (recv) controller->set_recv_flow(flows[2].get());
        // Clearing the recording here keeps the hand-over's requests out of what each test checks.
        device.clear();
    }

    // Moves time on in the sampling loop's 100 ms steps while the flows carry traffic
    // at the current rates.
    void advance(std::uint32_t ms) {
        // A 750 ms advance runs seven 100 ms steps and one of 50.
        for (std::uint32_t done = 0; done < ms;) {
            const std::uint32_t step = std::min<std::uint32_t>(100, ms - done);
            {
                std::lock_guard guard(counters_lock);
                // 64-bit products keep rate * step from wrapping. Only the send and receive
                // counters grow; the UDP send counter stays 0.
                handled[send_id] += std::uint64_t{send_rate} * step / 1000;
                handled[recv_id] += std::uint64_t{recv_rate} * step / 1000;
            }
            // The counters move before the clock, so each sample already holds the traffic of the
            // step it closes.
            now += step;
            done += step;
            controller->sample_traffic(now);
        }
    }

    void carry_traffic(std::uint32_t send, std::uint32_t recv, int seconds = 2) {
        send_rate = send;
        recv_rate = recv;
        advance(seconds * 1000);
    }

    void ping(std::uint32_t latency) {
        controller->ping_reports().on_status(kvnet::report_sent, 0, 0);
        // The wait is itself sampled, so a ping of 750 also carries 750 ms of traffic at the
        // current rates.
        advance(latency);
        controller->ping_reports().on_status(kvnet::report_result, 0, latency);
    }

    std::vector<flow_speed> speeds() const {
        std::vector<flow_speed> out;
        // Requests are decoded in recording order, so expectations list them as the controller
        // issued them.
        for (const auto& r : device.requests())
            if (r.code == code_flow_speed)
                out.push_back({static_cast<std::int32_t>(u32_at(r.input, 0)), u32_at(r.input, 4), u32_at(r.input, 8)});
        return out;
    }
    std::vector<std::uint32_t> drops() const {
        std::vector<std::uint32_t> out;
        for (const auto& r : device.requests())
            if (r.code == code_drop) out.push_back(u32_at(r.input, 0));
        return out;
    }
    std::vector<section_setting> section_settings() const {
        std::vector<section_setting> out;
        for (const auto& r : device.requests())
            if (r.code == code_section_speed)
                out.push_back({static_cast<std::int32_t>(u32_at(r.input, 0)), r.input[4], u32_at(r.input, 5),
                               u32_at(r.input, 9)});
        return out;
    }

    void set_tcp_connections(std::size_t count) {
        {
            // Edits go under the fake's own lock. sync_endpoints then makes the driver read the
            // table again, and the assertion checks that it took the new count.
            std::lock_guard guard(test::fake_lock());
            test::fake().tcp.clear();
            for (std::size_t i = 0; i < count; ++i)
                test::fake().tcp.push_back(test::tcp("192.168.1.2", static_cast<std::uint16_t>(20000 + i), "203.0.113.10", 80, 500));
        }
        driver().sync_endpoints();
        ASSERT_EQ(driver().tcp_connection_count(), count);
    }

    // Atomic because the tick hook may read it on the controller's thread in the threaded test.
    std::atomic<std::uint32_t> now{1000000};
    // Bytes per second that advance adds to the send and receive counters.
    std::uint32_t send_rate = 0, recv_rate = 0;
    test::recording_device device;
    // Guards handled, sections and next_flow_id between the test thread and the device's answer.
    std::mutex counters_lock;
    std::int32_t next_flow_id = send_id;
    std::map<std::int32_t, std::uint64_t> handled;
    std::map<std::int32_t, std::uint32_t> sections;
    std::vector<std::unique_ptr<kvnet::net_flow_obj>> flows;
    // Each test starts with a fresh controller. Tests may replace it, and TearDown destroys it
    // before the flows.
    std::unique_ptr<kvnet::intelligent_speed_limit> controller = std::make_unique<kvnet::intelligent_speed_limit>();
};

TEST_F(smart_limit, first_congested_evaluation_cuts_only_the_receive_side) {
    hand_over_flows();
    carry_traffic(30000, 60000);
    ping(750);  // smoothed 0.4 * 750 = 300: the deadline itself counts as congested

    EXPECT_EQ(controller->smoothed_ping(), 300u);
    EXPECT_EQ(controller->recv_limit(), 160000u);
    EXPECT_EQ(controller->send_limit(), kvnet::unlimited) << "both fell: the send side waits its turn";
    EXPECT_EQ(controller->turn(), 1u);
    // Only the receive flow gets a speed request; the send flows get none in this evaluation.
    EXPECT_EQ(speeds(), (std::vector<flow_speed>{{recv_id, 32000, 100}}));
    // The receive rate against an unlimited previous limit is far below 60 %.
    EXPECT_EQ(drops(), (std::vector<std::uint32_t>{12}));
}

TEST_F(smart_limit, unlimited_limit_with_a_rate_below_its_floor_stays_unlimited) {
    hand_over_flows();
    carry_traffic(1000, 60000);
    ping(750);
    // At 1000 B/s the send side is under its floor, so its unlimited limit holds. Its flows still
    // get a request, carrying unlimited / 10.
    EXPECT_EQ(controller->send_limit(), kvnet::unlimited);
    EXPECT_EQ(controller->recv_limit(), 160000u);
    EXPECT_EQ(controller->turn(), 2u) << "only one side moved: both are applied";
    EXPECT_EQ(speeds(), (std::vector<flow_speed>{{send_id, kvnet::unlimited / 10, 100},
                                                 {udp_send_id, kvnet::unlimited / 10, 100},
                                                 {recv_id, 32000, 100}}));
}

TEST_F(smart_limit, joint_moves_alternate_between_the_two_sides) {
    hand_over_flows();
    // Two congested evaluations in which both limits fall: receive first (turn 2 -> 1), then send.
    carry_traffic(100000, 100000);
    ping(750);
    EXPECT_EQ(controller->turn(), 1u);
    // Smoothed becomes 0.4 * 1000 + 0.6 * 300 = 580, still congested, and this time the send side
    // takes its cut.
    ping(1000);
    EXPECT_EQ(controller->turn(), 0u);
    const auto applied_falls = speeds();
    ASSERT_EQ(applied_falls.size(), 3u);
    EXPECT_EQ(applied_falls[0], (flow_speed{recv_id, 32000, 100}));
    // The cut is 0.8 of the measured rate; the window takes in the counter just before it,
    // so 100000 B/s reads as up to 110000.
    EXPECT_EQ(applied_falls[1].flow, send_id);
    EXPECT_EQ(applied_falls[1].rate, controller->send_limit() / 10);
    EXPECT_GE(controller->send_limit(), 80000u);
    EXPECT_LE(controller->send_limit(), 88000u);
    // The UDP send flow takes the same rate as the TCP send flow in the same evaluation.
    EXPECT_EQ(applied_falls[2], (flow_speed{udp_send_id, applied_falls[1].rate, 100}));

    // As the latency falls the limits settle (turn 2) and then rise together, one side at a time.
    struct evaluation {
        std::uint32_t turn;
        std::vector<std::int32_t> applied;
    };
    std::vector<evaluation> seen;
    for (int i = 0; i < 12; ++i) {
        device.clear();
        // Each round carries 90 % of both limits for a second and then a 10 ms ping, so the limits
        // count as used while latency stays low.
        carry_traffic(controller->send_limit() * 9 / 10, controller->recv_limit() * 9 / 10, 1);
        ping(10);
        std::vector<std::int32_t> applied;
        for (const auto& s : speeds()) applied.push_back(s.flow);
        seen.push_back({controller->turn(), applied});
    }
    std::size_t settled = 0;
    while (settled + 1 < seen.size() && !(seen[settled].turn == 2 && seen[settled + 1].turn != 2)) ++settled;
    // Three evaluations must follow it for the alternation checks below.
    ASSERT_LT(settled + 4, seen.size()) << "the limits never settled";
    const std::vector<std::int32_t> send_side{send_id, udp_send_id}, recv_side{recv_id};
    EXPECT_EQ(seen[settled + 1].turn, 0u);
    EXPECT_EQ(seen[settled + 1].applied, send_side) << "a joint rise starts with the send side";
    EXPECT_EQ(seen[settled + 2].turn, 1u);
    EXPECT_EQ(seen[settled + 2].applied, recv_side);
    EXPECT_EQ(seen[settled + 3].turn, 0u);
    EXPECT_EQ(seen[settled + 3].applied, send_side);
}

TEST_F(smart_limit, long_congestion_holds_limits_at_their_floors_and_they_recover) {
    hand_over_flows();
    // Unlimited sides carry 100000 B/s and limited ones 90 % of their limit, so each side counts
    // as using its limit.
    auto used = [](std::uint32_t limit) { return limit == kvnet::unlimited ? 100000 : limit * 9 / 10; };
    for (int i = 0; i < 80; ++i) {
        carry_traffic(used(controller->send_limit()), used(controller->recv_limit()), 1);
        // A 900 ms ping keeps the smoothed value at or above the 300 ms level; from 0 it reaches
        // 0.4 * 900 = 360 in one step.
        ping(900);
    }
    EXPECT_EQ(controller->send_limit(), 2000u);
    // The two sides end at different floors: 2000 for send and 10000 for receive.
    EXPECT_EQ(controller->recv_limit(), 10000u);
    for (const auto& s : speeds()) EXPECT_GT(s.rate, 0u) << "no flow may be limited to 0";

    device.clear();
    for (int i = 0; i < 40; ++i) {
        carry_traffic(used(controller->send_limit()), used(controller->recv_limit()), 1);
        // A 5 ms ping lowers the smoothed value each round, so the limits ease back up.
        ping(5);
    }
    // Easing from the floor is slow by design (the cap stayed at twice the floor), but steady.
    EXPECT_GT(controller->send_limit(), 10u * 2000u);
    EXPECT_GT(controller->recv_limit(), 10u * 10000u);
}

TEST_F(smart_limit, deadline_expiry_evaluates_and_a_late_result_obeys_the_500_ms_rule) {
    hand_over_flows();
    carry_traffic(30000, 60000);
    controller->ping_reports().on_status(kvnet::report_sent, 0, 0);
    now += 299;
    controller->expire_deadline(now);
    EXPECT_EQ(controller->smoothed_ping(), 0u) << "not yet at the deadline";
    now += 1;
    controller->expire_deadline(now);
    EXPECT_EQ(controller->smoothed_ping(), 120u) << "evaluated with the 300 ms the request has been out";

    now += 499;
    // now stands 499 ms after the expiry here.
    controller->ping_reports().on_status(kvnet::report_result, 0, 799);
    EXPECT_EQ(controller->smoothed_ping(), 120u) << "a result within 500 ms of the expiry is ignored";
    now += 1;
    // 0.4 * 299 + 0.6 * 120 is 191.6, and the expectation keeps only the integer part.
    controller->ping_reports().on_status(kvnet::report_result, 0, 800);
    EXPECT_EQ(controller->smoothed_ping(), 191u) << "judged as deadline - 1: 0.4 * 299 + 0.6 * 120";
}

TEST_F(smart_limit, ping_status_on_the_fixed_scale) {
    controller->ping_reports().on_status(kvnet::report_sent, 0, 0);
    controller->ping_reports().on_status(kvnet::report_result, 0, 375);  // smoothed 150
    EXPECT_EQ(controller->ping_status(), 50u);
    // A zero deadline sends the status to 100 whatever the smoothed value.
    controller->set_ping_deadline(0);
    EXPECT_EQ(controller->ping_status(), 100u);
    controller->set_ping_deadline(300);
    controller->ping_reports().on_status(kvnet::report_sent, 0, 0);
    controller->ping_reports().on_status(kvnet::report_result, 0, 1000);  // smoothed 490
    EXPECT_EQ(controller->ping_status(), 100u);
    EXPECT_TRUE(speeds().empty()) << "without flows nothing is applied";
}

TEST_F(smart_limit, tcp_decision_by_connection_count_losses_and_average) {
    hand_over_flows();
    struct row {
        std::size_t connections;
        std::uint32_t tcp_max;
        std::uint32_t probe_ms;
        section_setting expected;
    };
    // The rows test the edges: up to 50 connections the period is 50 whatever the probe; above 50
    // it turns on a 1500 ms probe time; and a maximum below the count sets the count to 0.
    const row rows[] = {
        {50, kvnet::unlimited, 3000, {send_id, 6, 1, 50}},
        {51, kvnet::unlimited, 1499, {send_id, 6, 1, 50}},
        {51, kvnet::unlimited, 1500, {send_id, 6, 1, 1000}},
        {101, 100, 10, {send_id, 6, 0, 100}},
    };
    for (const auto& r : rows) {
        // A fresh controller for each row, so no probe history or stored maximum carries over.
        controller = std::make_unique<kvnet::intelligent_speed_limit>();
        controller->set_send_flow(flows[0].get());
        set_tcp_connections(r.connections);
        if (r.tcp_max != kvnet::unlimited) {
            controller->set_tcp_max(r.tcp_max);
            EXPECT_EQ(section_settings().back(), (section_setting{send_id, 6, 0, 100})) << "the setter acts at once";
        }
        // Only the report's own request is kept for the check.
        device.clear();
        controller->tcp_reports().on_status(kvnet::report_result, 0, r.probe_ms);
        ASSERT_EQ(section_settings().size(), 1u);
        EXPECT_EQ(section_settings()[0], r.expected) << r.connections << " connections, " << r.probe_ms << " ms";
    }
}

TEST_F(smart_limit, recent_tcp_losses_block_new_connections_and_lower_the_threshold) {
    hand_over_flows();
    controller->set_send_flow(flows[0].get());
    set_tcp_connections(100);
    // A lost probe with 100 connections blocks creation (count 0) and sets the threshold to 0.8 *
    // 100 = 80.
    controller->tcp_reports().on_status(kvnet::report_result, 1, 4000);
    EXPECT_EQ(section_settings().back(), (section_setting{send_id, 6, 0, 100}));
    EXPECT_EQ(controller->tcp_threshold(), 80u);
    set_tcp_connections(90);
    now += 1000;
    controller->tcp_reports().on_status(kvnet::report_result, 1, 4000);
    // A second loss at 90 connections lowers it again, to 0.8 * 90 = 72.
    EXPECT_EQ(controller->tcp_threshold(), 72u);

    // Losses out of sight: the count is above the lowered threshold, so creation stays slow.
    now += 31000;
    device.clear();
    controller->tcp_reports().on_status(kvnet::report_result, 0, 20);
    EXPECT_EQ(section_settings().back(), (section_setting{send_id, 6, 1, 1000}));
}

TEST_F(smart_limit, udp_decision_blocks_normalises_and_tightens) {
    hand_over_flows();
    controller->configure(0x0100A8C0, 3, true);
    // Each report comes 2 s after the last and returns just the section requests it caused.
    auto udp_report = [&](std::uint16_t lost, std::uint32_t value) {
        device.clear();
        now += 2000;
        controller->udp_reports().on_status(kvnet::report_result, lost, value);
        return section_settings();
    };
    using settings = std::vector<section_setting>;
    // Section counts the query answers will give: 30 on the send flow and 20 on the UDP send flow,
    // 50 in all.
    sections[send_id] = 30;
    sections[udp_send_id] = 20;
    EXPECT_EQ(udp_report(0, 100), (settings{{udp_send_id, 17, 2, 100}, {send_id, 17, 5, 100}})) << "50 sections";
    EXPECT_EQ(controller->udp_status(), 50u);
    sections[udp_send_id] = 21;
    // The recent average of 100 and 2900 ms is 1500, which moves the period to 500.
    EXPECT_EQ(udp_report(0, 2900), (settings{{udp_send_id, 17, 2, 500}, {send_id, 17, 4, 500}}))
        << "slow answers: the recent average reaches 1500 ms";
    EXPECT_EQ(udp_report(1, 20000), settings{}) << "a fresh loss leaves the setting alone";
    controller->set_udp_max(40);
    EXPECT_TRUE(section_settings().empty()) << "no UDP probe runs, so the setter only stores";
    // 51 sections (30 + 21) are above the stored maximum of 40, so both flows get a count of 0.
    EXPECT_EQ(udp_report(0, 100), (settings{{udp_send_id, 17, 0, 100}, {send_id, 17, 0, 100}})) << "above the maximum";
}

TEST_F(smart_limit, flows_handed_over_with_udp_disabled_get_fixed_udp_creation) {
    controller->configure(0x0100A8C0, 3, false);
    hand_over_flows(false, false, false);
    controller->set_send_flow(flows[0].get());
    controller->set_udp_send_flow(flows[1].get());
    controller->set_recv_flow(flows[2].get());
    // With UDP disabled at configure, setting the flows applies fixed UDP creation settings at
    // once, send flow first.
    EXPECT_EQ(section_settings(), (std::vector<section_setting>{{send_id, 17, 5, 100}, {udp_send_id, 17, 2, 100}}));
}

}  // namespace

namespace {

TEST_F(smart_limit, sampling_loop_and_ping_reports_run_side_by_side) {
    hand_over_flows();
    send_rate = 50000;
    recv_rate = 50000;
    // start runs the sampling loop on the controller's own thread, which reads the same tick hook
    // and counters as this one.
    ASSERT_TRUE(controller->start());
    // Deadline expiries on the controller's thread race ping results on this one; the
    // evaluation lock keeps them apart (the thread sanitizer build checks it).
    for (int i = 0; i < 200; ++i) {
        controller->ping_reports().on_status(kvnet::report_sent, 0, 0);
        now += 400;
        // A real millisecond lets the controller's thread run between the send and the result.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        controller->ping_reports().on_status(kvnet::report_result, 0, 400);
        // The controller's thread may query the counters at any time, so they change only under
        // the lock.
        std::lock_guard guard(counters_lock);
        handled[send_id] += 5000;
        handled[recv_id] += 5000;
    }
    controller->stop_control();
    EXPECT_TRUE(controller->is_stopped());
    // Every result is 400 ms, so the smoothed value climbs from 0 toward 400; more than 250 shows
    // the results were taken in.
    EXPECT_GT(controller->smoothed_ping(), 250u);
    EXPECT_FALSE(speeds().empty());
}

}  // namespace
