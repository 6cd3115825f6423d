// The TCP connect probe against r3 in the test bed.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdlib>
#include <sstream>
#include <thread>

#include "control_library/bandwidth_shaping/tcp_connect_thread.h"
#include "netbed.h"
#include "platform/timed_wait.h"
#include "probe_support/recording_probe_handler.h"

namespace {

using record = probe_report_record;
using handler_type = recording_probe_handler<kvnet::tcp_connect_status_handler>;

const std::uint32_t r3 = ::inet_addr("198.51.100.1");

// Skips the test with the bed's stated reason whenever unavailable_reason returns a non-empty
// string, so a host without the bed reports a skip rather than a failure.
#define SKIP_WITHOUT_NETBED()                                                                    \
    do {                                                                                         \
        if (auto reason = netbed::unavailable_reason(); !reason.empty()) GTEST_SKIP() << reason; \
    } while (0)

// Creates, targets and starts a probe that reports to handler; each test here calls stop while
// that handler is still alive, since the probe is given only its address.
std::unique_ptr<kvnet::tcp_connect_thread> start_probe(handler_type& handler) {
    auto probe = std::make_unique<kvnet::tcp_connect_thread>();
    probe->set_target(r3);
    probe->set_handler(&handler);
    probe->start();
    return probe;
}

TEST(tcp_connect_thread_netbed, r3_answers_with_a_reset_once_a_second) {
    SKIP_WITHOUT_NETBED();
    netbed::test_bed bed;
    // Enters the host namespace for the rest of the test, so the probe's connects leave from the
    // host side of the bed.
    netbed::scoped_namespace host(bed.ns("host"));
    platform::virtual_time clock(50);
    handler_type handler;
    auto probe = start_probe(handler);
    // Nothing listens on r3, so a refused connect has to count as an answer: flag 0 with a value
    // under 100.
    handler.wait_for(kvnet::report_result, 3);
    probe->stop();
    const auto results = handler.of_kind(kvnet::report_result);
    ASSERT_GE(results.size(), 3u);
    for (const auto& r : results) {
        EXPECT_EQ(r.flag, 0);
        EXPECT_LT(r.value, 100u);
    }
    // Paced: one attempt per second of the probe's clock.
    const auto ticks = handler.report_ticks();
    // At least 900 ticks between consecutive reports shows that after a fast answer the probe
    // waits out the rest of its second instead of connecting again at once.
    EXPECT_GE(platform::ticks_between(ticks[1], ticks[2]), 900u);
}

TEST(tcp_connect_thread_netbed, with_syns_dropped_at_r3_each_attempt_is_lost_after_4_s) {
    SKIP_WITHOUT_NETBED();
    netbed::test_bed bed;
    // Seeding, drawing and reseeding with the same value makes the probe's first rand return the
    // value drawn here, so wire_port is the port its SYNs carry; ntohs turns the stored field into
    // the number iptables prints.
    std::srand(11);
    const std::uint16_t wire_port = ntohs(kvnet::tcp_probe_port_field(std::rand()));
    std::srand(11);
    // The first rule only counts, so the swapped port on the wire can be checked.
    ASSERT_EQ(bed.run("r3", {"iptables", "-A", "INPUT", "-p", "tcp", "--dport", std::to_string(wire_port)}), 0);
    ASSERT_EQ(bed.run("r3", {"iptables", "-A", "INPUT", "-p", "tcp", "--syn", "-j", "DROP"}), 0);
    {
        netbed::scoped_namespace host(bed.ns("host"));
        platform::virtual_time clock(50);
        handler_type handler;
        auto probe = start_probe(handler);
        // No attempt is answered, so results arrive only as the probe gives up on each attempt.
        handler.wait_for(kvnet::report_result, 3);
        probe->stop();
        const auto results = handler.of_kind(kvnet::report_result);
        ASSERT_GE(results.size(), 3u);
        const auto ticks = handler.report_ticks();
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(results[i].flag, 1);
            // Flag 1 marks a lost attempt, and the value in [4000, 4500) is the 4 s wait plus
            // scheduling slack.
            EXPECT_GE(results[i].value, 4000u);
            EXPECT_LT(results[i].value, 4500u);
        }
        // The next attempt follows at once: results come every 4 s of the probe's clock.
        EXPECT_LT(platform::ticks_between(ticks[1], ticks[2]), 4600u);
    }
    // SYNs reached r3 on the swapped port.
    const std::string counters = bed.output("r3", {"iptables", "-L", "INPUT", "-v", "-x", "-n"});
    // In the -v listing the packet count is the first column, so rfind backs up from the
    // "dpt:<port>" match to the newline before that rule's line, and the substring starts at its
    // count.
    const auto rule = counters.rfind('\n', counters.find("dpt:" + std::to_string(wire_port)));
    ASSERT_NE(rule, std::string::npos) << counters;
    long packets = 0;
    std::istringstream(counters.substr(rule + 1)) >> packets;
    // Three or more counted packets confirm that the SYNs went out on the port taken from ntohs of
    // the field.
    EXPECT_GE(packets, 3) << counters;
}

TEST(tcp_connect_thread_netbed, a_stop_during_the_4_s_wait_ends_at_once_without_a_result) {
    SKIP_WITHOUT_NETBED();
    netbed::test_bed bed;
    ASSERT_EQ(bed.run("r3", {"iptables", "-A", "INPUT", "-p", "tcp", "--syn", "-j", "DROP"}), 0);
    netbed::scoped_namespace host(bed.ns("host"));
    handler_type handler;
    auto probe = start_probe(handler);
    handler.wait_for(kvnet::report_started);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // inside the first attempt's wait
    // Stopping here must cut the 4 s wait short: only the start report {0,1,0} and the stop report
    // {2,1,0} are expected, with no result for the interrupted attempt.
    probe->stop();
    EXPECT_EQ(handler.reports(), (std::vector<record>{{0, 1, 0}, {2, 1, 0}}));
}

}  // namespace
