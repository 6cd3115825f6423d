// The UDP probe against r3's time-exceeded answers in the test bed.
#include <gtest/gtest.h>

#include <unistd.h>

#include "control_library/bandwidth_shaping/udp_connect_thread.h"
#include "netbed.h"
#include "platform/timed_wait.h"
#include "probe_support/recording_probe_handler.h"

namespace {

using record = probe_report_record;
using handler_type = recording_probe_handler<kvnet::udp_connect_status_handler>;

#define SKIP_WITHOUT_NETBED()                                                                    \
    do {                                                                                         \
        if (auto reason = netbed::unavailable_reason(); !reason.empty()) GTEST_SKIP() << reason; \
    } while (0)

// Runs the probe towards the built-in far address with r3's hop count until `results`
// results came (or the wait ran out); returns them.
std::vector<probe_report_record> probe_results(const netbed::test_bed& bed, std::size_t results,
                                               handler_type& handler) {
    netbed::scoped_namespace host(bed.ns("host"));
    platform::virtual_time clock(50);
    kvnet::udp_connect_thread probe;
    EXPECT_TRUE(probe.init_probe(bed.public_hop()));
    probe.set_handler(&handler);
    probe.start();
    handler.wait_for(kvnet::report_result, results, 20000);
    probe.stop();
    probe.set_handler(nullptr);
    probe.close_sockets();
    return handler.of_kind(kvnet::report_result);
}

TEST(udp_connect_thread_netbed, r3_answers_each_probe_with_time_exceeded) {
    SKIP_WITHOUT_NETBED();
    netbed::test_bed bed;
    handler_type handler(2000);
    const auto results = probe_results(bed, 4, handler);
    ASSERT_GE(results.size(), 4u);
    for (const auto& r : results) {
        EXPECT_EQ(r.flag, 0);
        EXPECT_LE(r.value, 1000u);  // answered in the round it was sent, or by the next one
    }
}

TEST(udp_connect_thread_netbed, with_r3_silent_probes_are_lost_after_20_s) {
    SKIP_WITHOUT_NETBED();
    netbed::test_bed bed(netbed::options().silence("r3"));
    handler_type handler(2000);
    const auto results = probe_results(bed, 2, handler);
    ASSERT_GE(results.size(), 2u);
    for (const auto& r : results) {
        EXPECT_EQ(r.flag, 1);
        EXPECT_GT(r.value, 20000u);
        EXPECT_LE(r.value, 21100u);  // given up in the first round past 20 s
    }
}

TEST(udp_connect_thread_netbed, a_failed_send_ends_the_probe_with_the_stopped_report) {
    SKIP_WITHOUT_NETBED();
    netbed::test_bed bed;
    ASSERT_EQ(bed.run("host", {"ip", "route", "del", "default"}), 0);
    netbed::scoped_namespace host(bed.ns("host"));
    handler_type handler(2000);
    kvnet::udp_connect_thread probe;
    ASSERT_TRUE(probe.init_probe(3));
    probe.set_handler(&handler);
    probe.start();
    handler.wait_for(kvnet::report_stopped, 1, 5000);
    for (int i = 0; i < 1000 && !probe.is_stopped(); ++i) usleep(1000);
    EXPECT_TRUE(probe.is_stopped());
    probe.close_sockets();
    EXPECT_EQ(handler.reports(), (std::vector<record>{{0, 1, 0}, {2, 1, 0}}));
}

}  // namespace
