/*
 * trace_route_help both receives trace reports through on_status and owns a running search. In the
 * first test, finished follows the latest report alone: kinds 2 and 3 and a kind 1 with hop 0 set
 * it, while kind 0 and unknown kinds clear it. Each kind 1 report with a nonzero hop queues an
 * (address, hop) pair. The second test shows start_search refusing while a search is held, and
 * stop_search clearing the pairs and setting finished.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "control_library/route_discovery/trace_route_help.h"
#include "probe_support/preset_setting.h"
#include "probe_support/scripted_icmp_module.h"

namespace {

using kvnet::route_pair;

std::uint32_t addr(const char* dotted) { return ::inet_addr(dotted); }

TEST(trace_route_help, reports_drive_the_finished_flag_and_the_pending_pairs) {
    kvnet::trace_route_help search;
    EXPECT_FALSE(search.finished());
    // The same address may be queued twice, here at hops 3 and 5. Nonzero hops leave finished
    // false.
    search.on_status(1, 3, addr("198.51.100.1"));
    search.on_status(1, 4, addr("198.51.100.2"));
    search.on_status(1, 5, addr("198.51.100.1"));
    EXPECT_FALSE(search.finished());
    search.on_status(2, 0, 0);
    EXPECT_TRUE(search.finished());
    search.on_status(7, 0, 0);  // unknown kinds count as "still searching"
    EXPECT_FALSE(search.finished());
    // Hop 0 sets finished but queues no pair: once the three earlier pairs are taken, first_route
    // below returns false.
    search.on_status(1, 0, 0);
    EXPECT_TRUE(search.finished());
    search.on_status(0, 0, 0);
    EXPECT_FALSE(search.finished());
    search.on_status(3, 0, 0);
    EXPECT_TRUE(search.finished());

    route_pair pair{};
    // first_route copies the oldest pair and leaves it queued; only take_route removes pairs.
    ASSERT_TRUE(search.first_route(pair));
    EXPECT_EQ(pair.hop, 3u);
    // take_route removes the first pair with that address only.
    search.take_route(addr("198.51.100.1"));
    ASSERT_TRUE(search.first_route(pair));
    EXPECT_EQ(pair.hop, 4u);
    // An address with no queued pair leaves the queue unchanged.
    search.take_route(addr("203.0.113.99"));
    search.take_route(addr("198.51.100.2"));
    ASSERT_TRUE(search.first_route(pair));
    EXPECT_EQ(pair.hop, 5u);
    search.take_route(addr("198.51.100.1"));
    EXPECT_FALSE(search.first_route(pair));
}

TEST(trace_route_help, one_search_at_a_time_and_stop_discards_pending_pairs) {
    // With first_route configured, the search reports that address instead of tracing.
    PRESET_SETTING("network_monitor", "first_route", "10.1.2.3");
    kvnet::trace_route_help search;
    ASSERT_TRUE(search.start_search(0));
    // The argument does not matter: any start is refused while a search is held.
    EXPECT_FALSE(search.start_search(0));
    EXPECT_FALSE(search.start_search(1));
    // The configured first route arrives at once and leaves the search unfinished.
    route_pair pair{};
    // Polls every 2 ms for at most 500 rounds, about one second of real time.
    for (int i = 0; i < 500 && !search.first_route(pair); ++i) usleep(2000);
    EXPECT_EQ(pair.address, addr("10.1.2.3"));
    // The configured route is queued at hop 2, and no end report follows.
    EXPECT_EQ(pair.hop, 2u);
    EXPECT_FALSE(search.finished());
    EXPECT_FALSE(search.start_search(0));  // the ended thread is still held
    // stop_search drops the queued pair and sets finished. A new start then succeeds and clears
    // finished again.
    search.stop_search();
    EXPECT_TRUE(search.finished());
    EXPECT_FALSE(search.first_route(pair));
    EXPECT_TRUE(search.start_search(0));
    EXPECT_FALSE(search.finished());
    search.stop_search();
}

}  // namespace
