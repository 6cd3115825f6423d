#include <gtest/gtest.h>

#include "control_library/route_discovery/reverse_trace_route_thread.h"
#include "probe_support/preset_setting.h"
#include "probe_support/recording_trace_handler.h"

namespace {

using record = trace_report_record;

TEST(reverse_trace_route_thread, server_0_0_0_0_fails_at_once) {
    PRESET_SETTING("network_monitor", "reverse_server", "0.0.0.0");
    recording_trace_handler handler;
    kvnet::reverse_trace_route_thread thread(&handler);
    thread.start();
    handler.wait_for_kind(kvnet::trace_finished, 5000);
    thread.stop();
    EXPECT_EQ(handler.reports(), (std::vector<record>{{0, 0, 0}, {3, 0, 0}, {2, 0, 0}}));
    EXPECT_EQ(thread.state(), kvnet::reverse_trace_route_thread::failed);
}


TEST(reverse_trace_route_thread, without_a_handler_nothing_happens) {
    kvnet::reverse_trace_route_thread thread(nullptr);
    thread.start();
    thread.stop();
    EXPECT_EQ(thread.state(), kvnet::reverse_trace_route_thread::resolve);
}

}  // namespace
