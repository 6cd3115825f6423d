// The reverse trace against the test bed's reverse-trace server in each of its modes.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "control_library/route_discovery/reverse_trace_route_thread.h"
#include "netbed.h"
#include "platform/timed_wait.h"
#include "probe_support/preset_setting.h"
#include "probe_support/recording_trace_handler.h"

namespace {

using record = trace_report_record;

// inet_addr gives the value with the first octet in the lowest byte, the same form as the
// addresses in the expected records.
std::uint32_t addr(const char* dotted) { return ::inet_addr(dotted); }

// One server mode together with the exact sequence of trace reports expected against it.
struct reverse_case {
    const char* mode;
    std::vector<record> expected;
};

// Enters the host namespace for the whole exchange. It starts the thread, waits up to 10 s of real
// time for trace_finished, stops the thread and returns every report in arrival order.
std::vector<record> exchange(const netbed::test_bed& bed) {
    netbed::scoped_namespace host(bed.ns("host"));
    recording_trace_handler handler;
    kvnet::reverse_trace_route_thread thread(&handler);
    thread.start();
    handler.wait_for_kind(kvnet::trace_finished, 10000);
    thread.stop();
    return handler.reports();
}

TEST(reverse_trace_netbed, each_server_behaviour) {
    if (auto reason = netbed::unavailable_reason(); !reason.empty()) GTEST_SKIP() << reason;
    // The reverse server is pinned to the build default. If an earlier test in this process fixed
    // it differently, this test skips.
    PRESET_SETTING("network_monitor", "reverse_server", TIDEGATE_DEFAULT_REVERSE_SERVER);
    netbed::test_bed bed;
    const std::uint32_t first = addr("198.51.100.1");
    // Every sequence starts with kind 0 and ends with kind 2. Only "ok" yields kind 1, with hop 3
    // and the server's first listed address. "body3" yields neither 1 nor 3, and every other mode
    // yields kind 3.
    const reverse_case cases[] = {
        {"ok", {{0, 0, 0}, {1, 3, first}, {2, 0, 0}}},
        {"wrong-marker", {{0, 0, 0}, {3, 0, 0}, {2, 0, 0}}},
        {"short-body", {{0, 0, 0}, {3, 0, 0}, {2, 0, 0}}},
        {"body3", {{0, 0, 0}, {2, 0, 0}}},
        {"early-close", {{0, 0, 0}, {3, 0, 0}, {2, 0, 0}}},
        {"huge", {{0, 0, 0}, {3, 0, 0}, {2, 0, 0}}},
    };
    for (const auto& c : cases) {
        // A fresh server runs for each mode in the "server" namespace on port 8000. It prints
        // "ready" once it listens, and afterwards prints a line describing the request it
        // received.
        netbed::child_process server(bed, "server",
                                     {REVERSE_TRACE_SERVER_PATH, "--port", "8000", "--mode", c.mode, "198.51.100.1",
                                      "203.0.113.1"});
        ASSERT_EQ(server.read_line(5000), "ready") << c.mode;
        EXPECT_EQ(exchange(bed), c.expected) << c.mode;
        // Every mode expects the same request line, so what is sent does not depend on how the
        // server answers.
        EXPECT_EQ(server.read_line(2000), "request 0000000001000100") << c.mode;
    }
}

TEST(reverse_trace_netbed, a_silent_server_gives_the_fallback_after_4000_ms_and_a_closed_port_fails) {
    if (auto reason = netbed::unavailable_reason(); !reason.empty()) GTEST_SKIP() << reason;
    PRESET_SETTING("network_monitor", "reverse_server", TIDEGATE_DEFAULT_REVERSE_SERVER);
    netbed::test_bed bed;
    // No server process exists yet, so nothing listens on the port and the exchange yields kind 3.
    EXPECT_EQ(exchange(bed), (std::vector<record>{{0, 0, 0}, {3, 0, 0}, {2, 0, 0}}));  // nothing listens

    netbed::child_process server(bed, "server", {REVERSE_TRACE_SERVER_PATH, "--port", "8000", "--mode", "silent"});
    ASSERT_EQ(server.read_line(5000), "ready");
    // virtual_time(200) lets the wait on the silent server be jumped over. The trace then reports
    // the default fallback address at hop 3.
    platform::virtual_time clock(200);
    EXPECT_EQ(exchange(bed), (std::vector<record>{{0, 0, 0}, {1, 3, addr(TIDEGATE_DEFAULT_FALLBACK_ADDRESS)}, {2, 0, 0}}));
    // This is at least 3800 skipped ticks; the test's name gives 4000 ms for the fallback.
    EXPECT_GE(clock.skipped(), 3800u);
    EXPECT_EQ(server.read_line(2000), "request 0000000001000100");
}

}  // namespace
