// The local trace's decisions, against a scripted ICMP module.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "control_library/route_discovery/icmp_echo_loader.h"
#include "control_library/route_discovery/trace_route_thread.h"
#include "probe_support/preset_setting.h"
#include "probe_support/recording_trace_handler.h"
#include "probe_support/scripted_icmp_module.h"

namespace {

using record = trace_report_record;
using scripted_icmp::answer;

// The value has the first octet in the lowest byte, the form used for scripted answer addresses
// and the expected records.
std::uint32_t addr(const char* dotted) { return ::inet_addr(dotted); }

struct trace_route_thread_scripted : ::testing::Test {
    void SetUp() override { PRESET_SETTING("network_monitor", "first_route", "0.0.0.0"); }

    // Runs one trace to its end against the scripted answers.
    std::vector<record> trace(std::uint32_t target = addr("203.0.113.10")) {
        // The trace binds the scripted functions, waits up to 5 s for trace_finished and unbinds
        // after stopping. The default target is 203.0.113.10.
        kvnet::load_icmp_echo();
        kvnet::trace_route_thread thread(&handler, target);
        thread.start();
        handler.wait_for_kind(kvnet::trace_finished, 5000);
        thread.stop();
        kvnet::unload_icmp_echo();
        return handler.reports();
    }
    // The TTL of each request in the order the requests were issued.
    std::vector<int> ttls() {
        std::vector<int> out;
        for (const auto& r : icmp.requests()) out.push_back(r.ttl);
        return out;
    }

    scripted_icmp::module icmp;
    recording_trace_handler handler;
};

TEST_F(trace_route_thread_scripted, private_hops_are_passed_over_until_the_first_public_one) {
    icmp.push({.status = platform::ip_ttl_expired_transit, .address = addr("192.168.1.1")});
    icmp.push({.status = platform::ip_success, .address = addr("10.0.0.1")});
    icmp.push({.status = platform::ip_ttl_expired_transit, .address = addr("198.51.100.1")});
    EXPECT_EQ(trace(), (std::vector<record>{{0, 0, 0}, {1, 4, addr("198.51.100.1")}, {2, 0, 0}}));
    EXPECT_EQ(ttls(), (std::vector<int>{2, 3, 4}));
    const auto requests = icmp.requests();
    EXPECT_EQ(requests[0].destination, addr("203.0.113.10"));
    // Each request carries a 4000 ms timeout and a 32-byte payload.
    EXPECT_EQ(requests[0].timeout, 4000u);
    EXPECT_EQ(requests[0].payload, "abcdefghijklmnopqrstuvwabcdefghi");
    // A count of 0 means every handle the trace opened was closed again.
    EXPECT_EQ(icmp.open_handles(), 0);
}

TEST_F(trace_route_thread_scripted, two_error_answers_per_ttl_and_the_end_after_ttl_5) {
    // Ten error answers are scripted but only eight are consumed. Each TTL from 2 to 5 gets two
    // tries, after which the trace ends with kind 1 at hop 0 rather than with failure kind 3.
    for (int i = 0; i < 10; ++i) icmp.push({.status = platform::ip_dest_host_unreachable, .address = addr("10.0.0.1")});
    EXPECT_EQ(trace(), (std::vector<record>{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}));
    EXPECT_EQ(ttls(), (std::vector<int>{2, 2, 3, 3, 4, 4, 5, 5}));
}

// TTL 2 fails once, and the private answer on its retry moves to TTL 3 with a fresh try count.
// There TTL 3 fails once, and its retry's public success is reported as hop 3.
TEST_F(trace_route_thread_scripted, an_error_then_an_answer_at_the_same_ttl_resets_the_retries) {
    icmp.push({.status = platform::ip_general_failure});
    icmp.push({.status = platform::ip_ttl_expired_transit, .address = addr("192.168.1.1")});
    icmp.push({.status = platform::ip_general_failure});
    icmp.push({.status = platform::ip_success, .address = addr("198.51.100.1")});
    EXPECT_EQ(trace()[1], (record{1, 3, addr("198.51.100.1")}));
    EXPECT_EQ(ttls(), (std::vector<int>{2, 2, 3, 3}));
}

TEST_F(trace_route_thread_scripted, the_far_address_answering_itself_ends_with_hop_0) {
    // A success from the target itself on the first request ends the trace at hop 0.
    icmp.push({.status = platform::ip_success, .address = addr("203.0.113.10")});
    EXPECT_EQ(trace(), (std::vector<record>{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}));
}

TEST_F(trace_route_thread_scripted, no_reply_parsed_fails_the_trace) {
    // The scripted parse returns the answer's replies field, here 0, and finding no reply turns
    // the trace into failure kind 3.
    icmp.push({.replies = 0});
    EXPECT_EQ(trace(), (std::vector<record>{{0, 0, 0}, {3, 0, 0}, {2, 0, 0}}));
}

TEST_F(trace_route_thread_scripted, a_request_that_cannot_be_issued_fails_instead_of_hanging) {
    icmp.push({.status = platform::ip_ttl_expired_transit, .address = addr("192.168.1.1")});
    // An issue_error other than io_pending makes the scripted send fail without ever signalling.
    // The trace reports failure instead of waiting on that request.
    icmp.push({.issue_error = platform::ip_general_failure});
    EXPECT_EQ(trace(), (std::vector<record>{{0, 0, 0}, {3, 0, 0}, {2, 0, 0}}));
}

TEST_F(trace_route_thread_scripted, stop_ends_a_trace_waiting_for_an_answer) {
    // signal = false issues the request but never completes it, so the trace blocks on it.
    icmp.push({.signal = false});
    kvnet::load_icmp_echo();
    kvnet::trace_route_thread thread(&handler, addr("203.0.113.10"));
    thread.start();
    handler.wait_for_kind(kvnet::trace_started, 5000);
    thread.stop();
    kvnet::unload_icmp_echo();
    // A stop during the wait yields only start and end, with no route or failure, and the handle
    // is closed.
    EXPECT_EQ(handler.reports(), (std::vector<record>{{0, 0, 0}, {2, 0, 0}}));
    EXPECT_EQ(icmp.open_handles(), 0);
}

TEST(trace_route_thread_modules, icmp_dll_stands_in_when_iphlpapi_lacks_a_function) {
    PRESET_SETTING("network_monitor", "first_route", "0.0.0.0");
    // The scripted module in iphlpapi.dll lacks IcmpSendEcho2, so the loader takes all its
    // functions from icmp.dll, whose module is constructed last.
    scripted_icmp::module incomplete("iphlpapi.dll", false);
    scripted_icmp::module icmp("icmp.dll");
    icmp.push({.status = platform::ip_success, .address = addr("198.51.100.1")});
    kvnet::load_icmp_echo();
    EXPECT_TRUE(kvnet::icmp_echo_ready());
    // A bound loader holds exactly one load of icmp.dll, and unloading releases it.
    EXPECT_EQ(platform::module_load_count("icmp.dll"), 1u);
    recording_trace_handler handler;
    kvnet::trace_route_thread thread(&handler, addr("203.0.113.10"));
    thread.start();
    handler.wait_for_kind(kvnet::trace_finished, 5000);
    thread.stop();
    kvnet::unload_icmp_echo();
    EXPECT_FALSE(kvnet::icmp_echo_ready());
    EXPECT_EQ(platform::module_load_count("icmp.dll"), 0u);
    // A public success on the first request (TTL 2) is reported as hop 2.
    EXPECT_EQ(handler.reports()[1], (record{1, 2, addr("198.51.100.1")}));
}

TEST(trace_route_thread_modules, without_the_functions_the_trace_fails_at_once) {
    PRESET_SETTING("network_monitor", "first_route", "0.0.0.0");
    scripted_icmp::module incomplete("iphlpapi.dll", false);
    // With neither module offering the send function, nothing is bound.
    scripted_icmp::module also_incomplete("icmp.dll", false);
    kvnet::load_icmp_echo();
    EXPECT_FALSE(kvnet::icmp_echo_ready());
    recording_trace_handler handler;
    kvnet::trace_route_thread thread(&handler);
    thread.start();
    thread.stop();
    kvnet::unload_icmp_echo();
    // The trace reports only failure kind 3, without the start or end reports.
    EXPECT_EQ(handler.reports(), (std::vector<record>{{3, 0, 0}}));
}

// No ICMP module is installed here. The configured first route comes back as a lone kind 1 at hop
// 2, with no start or end.
TEST(trace_route_thread_first_route, a_configured_first_route_comes_back_at_hop_2_alone) {
    PRESET_SETTING("network_monitor", "first_route", "10.20.30.40");
    recording_trace_handler handler;
    kvnet::trace_route_thread thread(&handler);
    thread.start();
    thread.stop();
    EXPECT_EQ(handler.reports(), (std::vector<record>{{1, 2, addr("10.20.30.40")}}));
}

TEST(icmp_echo_loader, a_held_reference_keeps_the_module_loaded_after_the_last_unload) {
    scripted_icmp::module icmp;
    kvnet::load_icmp_echo();
    kvnet::load_icmp_echo();
    // acquire hands out a reference that keeps the module loaded independently of the load and
    // unload counts.
    auto held = kvnet::icmp_echo_functions::acquire();
    ASSERT_TRUE(held);
    kvnet::unload_icmp_echo();
    EXPECT_TRUE(kvnet::icmp_echo_ready());  // one load still stands
    kvnet::unload_icmp_echo();
    EXPECT_FALSE(kvnet::icmp_echo_ready());
    // After the second unload, ready is false, but the held reference still keeps one module load.
    EXPECT_EQ(platform::module_load_count("iphlpapi.dll"), 1u);
    // acquire gives nothing once every load has been undone, and resetting held then releases the
    // last module load.
    EXPECT_FALSE(kvnet::icmp_echo_functions::acquire());
    held = kvnet::icmp_echo_functions();
    EXPECT_EQ(platform::module_load_count("iphlpapi.dll"), 0u);
}

}  // namespace
