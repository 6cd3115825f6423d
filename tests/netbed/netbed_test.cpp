/*
 * Checks the test bed with real traffic. Pings with growing TTL from host towards the server show
 * which router answers at each hop, both for the default layout and for one with an extra private
 * hop, a silenced r2 and a bottleneck. It also checks that the namespaces vanish when a bed is
 * destroyed and that a child_process's listener goes away with its object. Each test skips when
 * unavailable_reason names a missing requirement.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "netbed.h"

namespace {

#define SKIP_WITHOUT_NETBED()                                      \
    do {                                                           \
        if (auto reason = netbed::unavailable_reason(); !reason.empty()) GTEST_SKIP() << reason; \
    } while (0)

// The address that answered a ping with the given TTL towards the server, or "" if none.
std::string answer_at_ttl(const netbed::test_bed& bed, int ttl) {
    const std::string out = bed.output("host", {"ping", "-n", "-c1", "-W1", "-t", std::to_string(ttl), "203.0.113.10"});
    const auto from = out.find("From ");
    if (from != std::string::npos) return out.substr(from + 5, out.find(' ', from + 5) - from - 5);
    if (out.find("bytes from 203.0.113.10") != std::string::npos) return "203.0.113.10";
    return "";
}

bool namespaces_exist(const std::string& prefix) {
    // The host namespace stands for the whole bed; its file under /run/netns exists only while the
    // namespace is named.
    return ::access(("/run/netns/" + prefix + "-host").c_str(), F_OK) == 0;
}

TEST(netbed, default_topology_has_the_first_public_hop_at_hop_3) {
    SKIP_WITHOUT_NETBED();
    netbed::test_bed bed;
    EXPECT_EQ(bed.public_router(), "r3");
    EXPECT_EQ(answer_at_ttl(bed, 1), "192.168.1.1");
    EXPECT_EQ(answer_at_ttl(bed, 2), "10.0.0.1");
    EXPECT_EQ(answer_at_ttl(bed, 3), "198.51.100.1");
    EXPECT_EQ(answer_at_ttl(bed, 4), "203.0.113.10");
    // Senders use cubic, whichever way the namespace allows it.
    const std::string routes = bed.output("server", {"ip", "route"});
    const std::string default_cc = bed.output("server", {"sysctl", "-n", "net.ipv4.tcp_congestion_control"});
    // Passes if either the namespace default is cubic or the routes set cubic themselves.
    EXPECT_TRUE(default_cc == "cubic\n" || routes.find("congctl cubic") != std::string::npos) << routes;
}

TEST(netbed, extra_private_hop_and_silent_router_and_teardown) {
    SKIP_WITHOUT_NETBED();
    std::string prefix;
    {
        netbed::test_bed bed({.private_hops = 3, .silent = {"r2"}, .bottleneck = "8mbit"});
        prefix = bed.prefix();
        EXPECT_EQ(bed.public_router(), "r4");
        EXPECT_EQ(answer_at_ttl(bed, 2), "");  // r2 forwards but does not answer
        EXPECT_EQ(answer_at_ttl(bed, 3), "10.0.1.1");
        EXPECT_EQ(answer_at_ttl(bed, 4), "198.51.100.1");
        bed.set_silent("r2", false);
        EXPECT_EQ(answer_at_ttl(bed, 2), "10.0.0.1");
        // The FIFO under the bottleneck keeps its default limit of 1000 packets.
        EXPECT_NE(bed.output("r1", {"tc", "qdisc", "show", "dev", "down0"}).find("pfifo 10: parent 1:10 limit 1000p"),
                  std::string::npos);
        EXPECT_TRUE(namespaces_exist(prefix));
    }
    // Leaving the scope destroyed the bed, which must have removed its namespaces.
    EXPECT_FALSE(namespaces_exist(prefix));
}

TEST(netbed, programs_run_inside_a_node_and_end_with_their_object) {
    SKIP_WITHOUT_NETBED();
    netbed::test_bed bed;
    {
        netbed::child_process server(bed, "server", {REVERSE_TRACE_SERVER_PATH, "--port", "8000", "198.51.100.1"});
        ASSERT_EQ(server.read_line(5000), "ready");
        EXPECT_NE(bed.output("server", {"ss", "-ltn"}).find(":8000"), std::string::npos);
    }
    // Destroying the child_process ended the server, so nothing listens on port 8000 anymore.
    EXPECT_EQ(bed.output("server", {"ss", "-ltn"}).find(":8000"), std::string::npos);
}

}  // namespace
