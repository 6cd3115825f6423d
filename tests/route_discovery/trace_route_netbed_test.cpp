// The route search in the test bed, through the library's exports and its classes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "control_library/route_discovery/icmp_echo_loader.h"
#include "control_library/route_discovery/trace_route_help.h"
#include "control_library/route_discovery/trace_route_thread.h"
#include "netbed.h"
#include "platform/timed_wait.h"
#include "probe_support/preset_setting.h"
#include "probe_support/recording_trace_handler.h"

namespace {

using record = trace_report_record;

// The value has the first octet in the lowest byte, as compared against the query results and
// records.
std::uint32_t addr(const char* dotted) { return ::inet_addr(dotted); }

#define SKIP_WITHOUT_NETBED()                                                                    \
    do {                                                                                         \
        if (auto reason = netbed::unavailable_reason(); !reason.empty()) GTEST_SKIP() << reason; \
    } while (0)

// The three route exports, bound by name as a client binds them.
struct route_exports {
    // Members initialise in declaration order, so the library is opened before the three dlsym
    // lookups use the handle. The tests check the handle and the pointers before calling.
    void* library = ::dlopen(KVNET_MANAGER_PATH, RTLD_NOW | RTLD_LOCAL);
    int (*start)(int) = reinterpret_cast<int (*)(int)>(::dlsym(library, "start_trace_route"));
    int (*stop)() = reinterpret_cast<int (*)()>(::dlsym(library, "stop_trace_route"));
    int (*query)(std::uint32_t*, std::uint32_t*) =
        reinterpret_cast<int (*)(std::uint32_t*, std::uint32_t*)>(::dlsym(library, "query_route_ip"));
    // Only a handle that dlopen returned is closed.
    ~route_exports() {
        if (library) ::dlclose(library);
    }
    // Polls until a pair or the end comes (real time, bounded).
    int poll(std::uint32_t& address, std::uint32_t& hop, int timeout_ms = 15000) {
        // query returns 1 while no pair is ready. This loop retries every 1 ms until another
        // result comes or the deadline passes, and returns the last result, so a timeout shows up
        // as 1.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        int result = 1;
        while ((result = query(&address, &hop)) == 1 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return result;
    }
};

TEST(trace_route_netbed, exports_find_r3_at_hop_3_and_keep_one_search_at_a_time) {
    SKIP_WITHOUT_NETBED();
    netbed::test_bed bed;
    netbed::scoped_namespace host(bed.ns("host"));
    route_exports exports;
    ASSERT_NE(exports.library, nullptr) << ::dlerror();
    ASSERT_TRUE(exports.start && exports.stop && exports.query);

    std::uint32_t address = 0, hop = 0;
    // Before any start, query reports "nothing yet" (1) rather than the end (-1).
    EXPECT_EQ(exports.query(&address, &hop), 1);  // before any start
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(exports.start(0), 0);
    // While a search runs, a second start fails with -1 whatever its argument.
    EXPECT_EQ(exports.start(0), -1);
    EXPECT_EQ(exports.start(1), -1);
    ASSERT_EQ(exports.poll(address, hop), 0);
    const auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started);
    // The elapsed time is only printed as a figure; nothing asserts on it.
    std::printf("[ figure ] start_trace_route to the pair (r3, 3): %.2f ms\n", elapsed.count());
    EXPECT_EQ(address, addr("198.51.100.1"));
    EXPECT_EQ(hop, 3u);
    // After the pair, query returns -1 once the trace has reported its end.
    EXPECT_EQ(exports.poll(address, hop, 5000), -1);  // the trace reported its end
    EXPECT_EQ(exports.stop(), 0);
    // After stop, query keeps returning -1 until the next start, even with null pointers.
    EXPECT_EQ(exports.query(&address, &hop), -1);
    EXPECT_EQ(exports.query(nullptr, nullptr), -1);
    // A new search may start once the old one was stopped.
    ASSERT_EQ(exports.start(0), 0);
    // The search started after the stop finds the pair again.
    EXPECT_EQ(exports.poll(address, hop), 0);
    EXPECT_EQ(exports.stop(), 0);
}

TEST(trace_route_netbed, one_more_private_hop_puts_the_public_hop_at_4) {
    SKIP_WITHOUT_NETBED();
    // hops(3) puts one more private router in front, so the same public address moves from hop 3
    // to hop 4.
    netbed::test_bed bed(netbed::options().hops(3));
    netbed::scoped_namespace host(bed.ns("host"));
    route_exports exports;
    ASSERT_NE(exports.library, nullptr) << ::dlerror();
    std::uint32_t address = 0, hop = 0;
    ASSERT_EQ(exports.start(0), 0);
    ASSERT_EQ(exports.poll(address, hop), 0);
    EXPECT_EQ(address, addr("198.51.100.1"));
    EXPECT_EQ(hop, 4u);
    exports.stop();
}

struct trace_route_classes_netbed : ::testing::Test {
    void SetUp() override {
        SKIP_WITHOUT_NETBED();
        PRESET_SETTING("network_monitor", "first_route", "0.0.0.0");
    }
};

TEST_F(trace_route_classes_netbed, the_far_address_answering_itself_ends_with_hop_0) {
    netbed::test_bed bed;
    netbed::scoped_namespace host(bed.ns("host"));
    recording_trace_handler handler;
    // The thread uses the ICMP functions bound here, so loading comes before start and unloading
    // after stop.
    kvnet::load_icmp_echo();
    kvnet::trace_route_thread thread(&handler, addr("198.51.100.1"));  // r3 itself, behind r2
    thread.start();
    handler.wait_for_kind(kvnet::trace_finished);
    thread.stop();
    kvnet::unload_icmp_echo();
    // The target answering for itself yields kind 1 with hop 0 and no address.
    EXPECT_EQ(handler.reports(), (std::vector<record>{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}));
}

TEST_F(trace_route_classes_netbed, a_silent_private_hop_fails_the_local_search) {
    // With r2 silenced, a private hop stops answering and the search ends with no pair.
    netbed::test_bed bed(netbed::options().silence("r2"));
    netbed::scoped_namespace host(bed.ns("host"));
    // virtual_time(100) lets the 4000 ms request timeout pass as skipped ticks instead of real
    // waiting.
    platform::virtual_time clock(100);
    kvnet::trace_route_help search;
    ASSERT_TRUE(search.start_search(0));
    kvnet::route_pair pair{};
    // Polls every 2 ms for at most 2500 rounds, about five seconds of real time.
    for (int i = 0; i < 2500 && !search.finished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_TRUE(search.finished());
    EXPECT_FALSE(search.first_route(pair));
    EXPECT_GE(clock.skipped(), 3000u);  // the request's 4000 ms ran on virtual time
    search.stop_search();
}

}  // namespace
