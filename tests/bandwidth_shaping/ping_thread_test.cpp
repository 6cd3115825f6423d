// The ping probe in library mode, against a scripted ICMP module and a manual tick.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "control_library/bandwidth_shaping/ping_thread.h"
#include "control_library/route_discovery/icmp_echo_loader.h"
#include "probe_support/preset_setting.h"
#include "probe_support/recording_probe_handler.h"
#include "probe_support/scripted_icmp_module.h"

namespace {

using record = probe_report_record;
using scripted_icmp::answer;
using handler_type = recording_probe_handler<kvnet::ping_status_handler>;

const std::uint32_t r3 = ::inet_addr("198.51.100.1");

struct ping_thread_library : ::testing::Test {
    void SetUp() override {
        // use_raw_socket 1 with the functions loaded selects library mode.
        PRESET_SETTING("network_monitor", "use_raw_socket", "1");
        PRESET_SETTING("smart_control", "ping_time_limit", "3000");
        // The ping_ttl setting comes back as the ttl of the request options checked below.
        PRESET_SETTING("network_monitor", "ping_ttl", "4");
        // With the manual tick, each answer's elapse_ms is the time the probe measures for that
        // request.
        icmp.use_manual_tick();
        // Loaded after the scripted module is installed, so the echo functions bind to it.
        kvnet::load_icmp_echo();
    }
    void TearDown() override {
        // The probe is destroyed before the unload; as the last test shows, it holds a module load
        // of its own.
        probe.reset();
        kvnet::unload_icmp_echo();
    }
    // A calibration answer that takes `ms` by the probe's own clock.
    static answer taking(std::uint32_t ms) { return {.address = r3, .round_trip = 500, .elapse_ms = ms}; }

    void start(bool no_ttl_option = false) {
        probe = std::make_unique<kvnet::ping_thread>(&handler, r3, no_ttl_option);
        ASSERT_FALSE(probe->raw_mode());
        probe->start();
        probe->wake();
    }

    scripted_icmp::module icmp;
    handler_type handler;
    std::unique_ptr<kvnet::ping_thread> probe;
};

TEST_F(ping_thread_library, calibration_accepts_1499_ms_and_then_reports_each_step) {
    icmp.push(taking(1499));
    icmp.push({.address = r3, .round_trip = 7});
    // An interval of 60000 allows one probing request before stop, so exactly two requests are
    // recorded.
    handler.set_interval(60000);  // one probing request
    start();
    handler.wait_for(kvnet::report_result);
    probe->stop();
    // The result value 7 is the round trip of the probing answer.
    EXPECT_EQ(handler.reports(), (std::vector<record>{{0, 0, r3}, {4, 0, 0}, {1, 0, 7}, {2, 0, 0}}));
    const auto requests = icmp.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].destination, r3);
    EXPECT_EQ(requests[0].payload, "abcdefghijklmnopqrstuvwabcdefghi");
    // The calibration request carries a 4000 ms timeout.
    EXPECT_EQ(requests[0].timeout, 4000u);
    EXPECT_TRUE(requests[0].has_options);
    EXPECT_EQ(requests[0].ttl, 4);
}

TEST_F(ping_thread_library, calibration_rejects_1500_ms_twice_and_the_probe_ends_silently) {
    icmp.push(taking(1500));
    icmp.push(taking(1500));
    start();
    // Both calibration requests were sent, yet nothing was recorded, not even a stopped report.
    probe->stop();
    EXPECT_TRUE(handler.reports().empty());
    EXPECT_EQ(icmp.requests().size(), 2u);
}

TEST_F(ping_thread_library, a_second_calibration_request_may_succeed) {
    icmp.push(taking(2000));
    // The first calibration at 2000 ms is rejected and the second at 10 ms is accepted, so the
    // probe still reports started.
    icmp.push(taking(10));
    start();
    handler.wait_for(kvnet::report_started);
    probe->stop();
    EXPECT_EQ(handler.reports().front(), (record{0, 0, r3}));
}

TEST_F(ping_thread_library, results_by_status_and_round_trip) {
    icmp.push(taking(1));
    icmp.push({.status = platform::ip_ttl_expired_transit, .address = ::inet_addr("10.0.0.1"), .round_trip = 5});
    icmp.push({.address = r3, .round_trip = 32, .elapse_ms = 50});
    icmp.push({.address = r3, .round_trip = 33, .elapse_ms = 50});
    icmp.push({.status = platform::ip_dest_host_unreachable, .address = r3});
    icmp.push({.replies = 0});
    start();
    const auto results = [&] {
        handler.wait_for(kvnet::report_result, 5);
        probe->stop();
        return handler.of_kind(kvnet::report_result);
    }();
    // A TTL-expired answer reports the hop's round trip of 5 with flag 0. Host unreachable reports
    // flag 1 with value 0. No reply reports flag 1 with the 4000 ms timeout.
    EXPECT_EQ(results, (std::vector<record>{{1, 0, 5}, {1, 0, 32}, {1, 0, 50}, {1, 1, 0}, {1, 1, 4000}}));
    // Each of the five probing requests also produced a sent report.
    EXPECT_GE(handler.of_kind(kvnet::report_sent).size(), 5u);
}

TEST_F(ping_thread_library, no_ttl_option_sends_without_options) {
    icmp.push(taking(1));
    // Passing true makes the probe send without request options.
    start(true);
    handler.wait_for(kvnet::report_started);
    probe->stop();
    ASSERT_FALSE(icmp.requests().empty());
    EXPECT_FALSE(icmp.requests()[0].has_options);
}

TEST_F(ping_thread_library, probing_waits_for_wake_and_stop_reports_stopped) {
    icmp.push(taking(1));
    // No wake follows start, so the probe calibrates and reports started but sends no probing
    // request.
    probe = std::make_unique<kvnet::ping_thread>(&handler, r3, false);
    probe->start();
    handler.wait_for(kvnet::report_started);
    EXPECT_EQ(icmp.requests().size(), 1u);  // only the calibration request without wake
    probe->stop();
    // Stop after a successful calibration adds the stopped report, kind 2.
    EXPECT_EQ(handler.reports(), (std::vector<record>{{0, 0, r3}, {2, 0, 0}}));
}

TEST(ping_thread_mode, without_loaded_functions_the_probe_uses_a_raw_socket) {
    PRESET_SETTING("network_monitor", "use_raw_socket", "1");
    // This test loads nothing, so the functions are missing and the probe falls back to a raw
    // socket despite setting 1.
    EXPECT_FALSE(kvnet::icmp_echo_ready());
    handler_type handler;
    kvnet::ping_thread probe(&handler, r3, false);
    EXPECT_TRUE(probe.raw_mode());
}

TEST(ping_thread_mode, use_raw_socket_0_selects_raw_mode_even_with_functions_loaded) {
    PRESET_SETTING("network_monitor", "use_raw_socket", "0");
    scripted_icmp::module icmp;
    kvnet::load_icmp_echo();
    handler_type handler;
    {
        kvnet::ping_thread probe(&handler, r3, false);
        EXPECT_TRUE(probe.raw_mode());
        // In raw mode the probe opens no handle from the ICMP module.
        EXPECT_EQ(icmp.open_handles(), 0);
    }
    kvnet::unload_icmp_echo();
}

TEST(ping_thread_mode, the_probe_keeps_the_functions_loaded_past_the_trace_unload) {
    PRESET_SETTING("network_monitor", "use_raw_socket", "1");
    scripted_icmp::module icmp;
    kvnet::load_icmp_echo();
    handler_type handler;
    auto probe = std::make_unique<kvnet::ping_thread>(&handler, r3, false);
    EXPECT_FALSE(probe->raw_mode());
    kvnet::unload_icmp_echo();
    // The trace unload dropped its own load; the probe's load keeps iphlpapi.dll at a count of 1
    // and its handle open.
    EXPECT_EQ(platform::module_load_count("iphlpapi.dll"), 1u);
    EXPECT_EQ(icmp.open_handles(), 1);
    probe.reset();
    EXPECT_EQ(icmp.open_handles(), 0);
    // Destroying the probe closes its handle and frees the last load.
    EXPECT_EQ(platform::module_load_count("iphlpapi.dll"), 0u);
}

}  // namespace
