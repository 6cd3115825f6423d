/*
 * Sends real echo requests through IcmpSendEcho2 inside a netbed network. The target answers
 * directly, and the router at each TTL along the path answers with time exceeded. A TTL of 4
 * reaches the target, and a silenced router gives a timeout with no replies. The test is skipped
 * where netbed reports it cannot run.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <vector>

#include "netbed.h"
#include "platform/icmp_echo.h"
#include "platform/wait.h"

namespace {

using namespace platform;

std::uint32_t addr(const char* dotted) {
    in_addr a{};
    ::inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

struct answer {
    std::uint32_t count;
    icmp_echo_reply reply;
};

// One request from the host with the given TTL (0: the system default).
answer echo(std::uint32_t to, std::uint8_t ttl, std::uint32_t timeout = 2000) {
    icmp_handle handle = IcmpCreateFile();
    EXPECT_NE(handle, invalid_icmp_handle);
    event done(reset_mode::automatic);
    std::vector<std::uint8_t> buffer(1024);
    ip_option_information options{ttl, 0, 0, 0, nullptr};
    IcmpSendEcho2(handle, &done, nullptr, nullptr, to, "abcdefghijklmnopqrstuvwabcdefghi", 32, ttl ? &options : nullptr,
                  buffer.data(), 1024, timeout);
    // The send only starts the request; the automatic event fires on a reply or on timeout, and
    // the wait allows 2 s beyond the request's own timeout.
    EXPECT_EQ(icmp_last_error(), icmp_error_io_pending);
    EXPECT_TRUE(wait_for(done, timeout + 2000));
    // The first reply record starts the buffer, so it is copied even when the count is 0, to read
    // the timeout status.
    answer a{IcmpParseReplies(buffer.data(), 1024), {}};
    std::memcpy(&a.reply, buffer.data(), sizeof a.reply);
    IcmpCloseHandle(handle);
    return a;
}

TEST(icmp_echo_netbed, routers_answer_by_ttl_and_a_silent_router_times_out) {
    if (auto reason = netbed::unavailable_reason(); !reason.empty()) GTEST_SKIP() << reason;
    netbed::test_bed bed;
    netbed::scoped_namespace host(bed.ns("host"));

    const auto direct = echo(addr("198.51.100.1"), 0);
    EXPECT_EQ(direct.count, 1u);
    EXPECT_EQ(direct.reply.status, ip_success);
    EXPECT_EQ(direct.reply.address, addr("198.51.100.1"));
    EXPECT_LT(direct.reply.round_trip_time, 100u);

    const std::pair<std::uint8_t, const char*> hops[] = {{1, "192.168.1.1"}, {2, "10.0.0.1"}, {3, "198.51.100.1"}};
    for (auto [ttl, router] : hops) {
        const auto a = echo(addr("203.0.113.10"), ttl);
        EXPECT_EQ(a.count, 1u) << int(ttl);
        EXPECT_EQ(a.reply.status, ip_ttl_expired_transit) << int(ttl);
        EXPECT_EQ(a.reply.address, addr(router)) << int(ttl);
    }
    EXPECT_EQ(echo(addr("203.0.113.10"), 4).reply.status, ip_success);

    bed.set_silent("r3", true);
    const auto silent = echo(addr("198.51.100.1"), 0, 300);
    EXPECT_EQ(silent.count, 0u);
    EXPECT_EQ(silent.reply.status, ip_req_timed_out);
}

}  // namespace
