// The ping probe against r3 in the test bed.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdio>
#include <thread>

#include "control_library/bandwidth_shaping/ping_thread.h"
#include "control_library/route_discovery/icmp_echo_loader.h"
#include "netbed.h"
#include "platform/timed_wait.h"
#include "probe_support/preset_setting.h"
#include "probe_support/recording_probe_handler.h"

namespace {

using handler_type = recording_probe_handler<kvnet::ping_status_handler>;

// inet_addr gives the address in network byte order, the form the probe takes and reports back as
// the value of its first report.
const std::uint32_t r3 = ::inet_addr("198.51.100.1");

// A macro rather than a function, so that GTEST_SKIP returns from the test body itself; the reason
// text is printed with the skip.
#define SKIP_WITHOUT_NETBED()                                                                    \
    do {                                                                                         \
        if (auto reason = netbed::unavailable_reason(); !reason.empty()) GTEST_SKIP() << reason; \
    } while (0)

// Five probe results against r3, each checked as a real answer; prints them beside ping.
void expect_real_round_trips(const netbed::test_bed& bed, const char* mode) {
    // A 100 ms interval lets the probe send requests often enough for five results well within the
    // 15000 ms wait.
    handler_type handler(100);
    kvnet::ping_thread probe(&handler, r3, false);
    probe.start();
    probe.wake();
    handler.wait_for(kvnet::report_result, 5, 15000);
    probe.stop();
    const auto results = handler.of_kind(kvnet::report_result);
    ASSERT_GE(results.size(), 5u);
    // The first report must be kind 0 with r3 as its value, the report seen before any probing.
    EXPECT_EQ(handler.reports().front(), (probe_report_record{0, 0, r3}));
    std::string values;
    for (const auto& r : results) {
        EXPECT_EQ(r.flag, 0);
        // Flag 0 marks an answered request, and under 100 ms rules out timeout values such as
        // 4000.
        EXPECT_LT(r.value, 100u);
        values += std::to_string(r.value) + " ";
    }
    // Runs the system ping from the host namespace for comparison only; its output is printed,
    // never asserted.
    const std::string ping = bed.output("host", {"ping", "-n", "-q", "-c", "5", "-i", "0.1", "198.51.100.1"});
    const auto rtt = ping.find("rtt");
    // Prints the part of ping's output from "rtt" to the end of that line, or "n/a" when there is
    // none.
    std::printf("[ figure ] %s probe RTT to r3 (ms): %s| ping: %s\n", mode, values.c_str(),
                rtt == std::string::npos ? "n/a" : ping.substr(rtt, ping.find('\n', rtt) - rtt).c_str());
}

TEST(ping_thread_netbed, library_mode_calibrates_against_r3_and_reports_real_round_trips) {
    SKIP_WITHOUT_NETBED();
    PRESET_SETTING("network_monitor", "use_raw_socket", "1");
    netbed::test_bed bed;
    netbed::scoped_namespace host(bed.ns("host"));
    // With use_raw_socket set to 1, loading the ICMP echo functions puts the probe in library
    // mode; the raw test below uses setting 0 to get raw mode.
    kvnet::load_icmp_echo();
    expect_real_round_trips(bed, "library mode");
    kvnet::unload_icmp_echo();
}

TEST(ping_thread_netbed, raw_mode_calibrates_against_r3_and_reports_real_round_trips) {
    SKIP_WITHOUT_NETBED();
    PRESET_SETTING("network_monitor", "use_raw_socket", "0");
    netbed::test_bed bed;
    netbed::scoped_namespace host(bed.ns("host"));
    expect_real_round_trips(bed, "raw mode");
}

TEST(ping_thread_netbed, with_r3_silent_it_does_not_calibrate_and_reports_nothing) {
    SKIP_WITHOUT_NETBED();
    PRESET_SETTING("network_monitor", "use_raw_socket", "1");
    // The bed is built with r3 silenced, so no request is ever answered.
    netbed::test_bed bed(netbed::options().silence("r3"));
    netbed::scoped_namespace host(bed.ns("host"));
    // With a 100 ms slice, each calibration wait that times out costs 100 ms real time, and the
    // rest of its timeout is added to the tick.
    platform::virtual_time clock(100);
    kvnet::load_icmp_echo();
    handler_type handler;
    kvnet::ping_thread probe(&handler, r3, false);
    ASSERT_FALSE(probe.raw_mode());
    probe.start();
    probe.wake();
    // Polls up to 1000 times 5 ms, about 5 s, for the probe to stop by itself after calibration
    // fails.
    for (int i = 0; i < 1000 && !probe.is_stopped(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(probe.is_stopped());
    EXPECT_TRUE(handler.reports().empty());
    // Two calibration waits time out, each skipping its timeout less the 100 ms slice, so at least
    // 6000 ms are skipped in all.
    EXPECT_GE(clock.skipped(), 2 * 3000u);
    probe.stop();
    kvnet::unload_icmp_echo();
}

}  // namespace
