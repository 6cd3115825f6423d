/*
 * Tests the ICMP echo functions against raw_icmp_script, which captures each sent datagram and
 * lets the test deliver chosen datagrams back, so no network is needed. The fixture owns one
 * handle and an automatic event. send issues an asynchronous request and returns the bytes that
 * went out. reply reads the first reply record from the shared buffer after the event fires.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "icmp_test_support.h"
#include "platform/icmp_echo.h"
#include "platform/system_module.h"
#include "platform/tick.h"
#include "platform/timed_wait.h"
#include "platform/wait.h"

namespace {

using namespace platform;
using icmp_test::addr;

// The 32 bytes passed as the payload length; the terminating zero is not sent.
constexpr char payload[] = "abcdefghijklmnopqrstuvwabcdefghi";

struct icmp_echo_scripted : ::testing::Test {
    raw_icmp_script script;
    icmp_handle handle = IcmpCreateFile();
    event reply_event{reset_mode::automatic};
    std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(1024);

    ~icmp_echo_scripted() override { IcmpCloseHandle(handle); }

    // Issues a request and returns the ICMP bytes that went out.
    std::vector<std::uint8_t> send(std::uint32_t to, std::uint32_t timeout = 4000, std::uint8_t ttl = 0) {
        ip_option_information options{ttl, 0, 0, 0, nullptr};
        EXPECT_EQ(IcmpSendEcho2(handle, &reply_event, nullptr, nullptr, to, payload, 32, ttl ? &options : nullptr,
                                buffer.data(), 1024, timeout),
                  0u);
        EXPECT_EQ(icmp_last_error(), icmp_error_io_pending);
        // Returns the captured request, so answers can be built from its real identifier and
        // sequence.
        return script.next_sent(0, 2000);
    }
    icmp_echo_reply reply() const {
        icmp_echo_reply r;
        std::memcpy(&r, buffer.data(), sizeof r);
        return r;
    }
};

TEST_F(icmp_echo_scripted, request_bytes_and_matching_reply) {
    ASSERT_NE(handle, invalid_icmp_handle);
    const auto request = send(addr("198.51.100.1"));
    // An 8-byte header plus the 32-byte payload. Type 8 code 0 is an echo request, and
    // checksumming a message that holds its own checksum gives 0.
    ASSERT_EQ(request.size(), 40u);
    EXPECT_EQ(request[0], 8);
    EXPECT_EQ(request[1], 0);
    EXPECT_EQ(internet_checksum(request.data(), request.size()), 0);
    EXPECT_EQ(std::memcmp(request.data() + 8, payload, 32), 0);

    ASSERT_TRUE(script.deliver(0, icmp_test::echo_reply_to(request, addr("198.51.100.1"))));
    ASSERT_TRUE(wait_for(reply_event, 2000));
    ASSERT_EQ(IcmpParseReplies(buffer.data(), 1024), 1u);
    const auto r = reply();
    EXPECT_EQ(r.status, ip_success);
    EXPECT_EQ(r.address, addr("198.51.100.1"));
    EXPECT_LT(r.round_trip_time, 2000u);
    ASSERT_EQ(r.data_size, 32);
    EXPECT_EQ(std::memcmp(r.data, payload, 32), 0);
}

TEST_F(icmp_echo_scripted, foreign_and_malformed_messages_are_ignored_until_our_answer) {
    const auto request = send(addr("203.0.113.10"), 4000, 2);
    ASSERT_FALSE(request.empty());
    auto other_id = request;
    // In an echo header, bytes 4-5 hold the identifier and bytes 6-7 the sequence, so these flips
    // make the packet belong to another socket or another request.
    other_id[5] ^= 0x55;
    auto other_seq = request;
    other_seq[7] ^= 0x01;
    const std::vector<std::vector<std::uint8_t>> foreign = {
        {0x45, 0, 0},                                                            // shorter than a header
        icmp_test::echo_reply_to(request, addr("203.0.113.99")),                 // another sender
        icmp_test::echo_reply_to(other_id, addr("203.0.113.10")),                // another socket's id
        icmp_test::echo_reply_to(other_seq, addr("203.0.113.10")),               // another sequence
        icmp_test::error_quoting(11, 0, addr("10.0.0.1"), addr("203.0.113.10"), other_id),  // error for another socket
        icmp_test::error_quoting(11, 0, addr("10.0.0.1"), addr("203.0.113.10"), request, 17),  // quotes UDP
    };
    for (const auto& datagram : foreign) ASSERT_TRUE(script.deliver(0, datagram));
    // None of these may complete the request: 100 ms without a signal shows that all of them were
    // dropped.
    EXPECT_FALSE(wait_for(reply_event, 100));

    // A time-exceeded error (type 11) that quotes our own request completes it and reports the
    // router's address.
    ASSERT_TRUE(script.deliver(0, icmp_test::error_quoting(11, 0, addr("10.0.0.1"), addr("203.0.113.10"), request)));
    ASSERT_TRUE(wait_for(reply_event, 2000));
    EXPECT_EQ(IcmpParseReplies(buffer.data(), 1024), 1u);
    EXPECT_EQ(reply().status, ip_ttl_expired_transit);
    EXPECT_EQ(reply().address, addr("10.0.0.1"));
}

TEST_F(icmp_echo_scripted, unreachable_codes_map_to_their_statuses) {
    const std::pair<std::uint8_t, std::uint32_t> cases[] = {
        {0, ip_dest_net_unreachable}, {1, ip_dest_host_unreachable}, {3, ip_dest_port_unreachable}};
    for (auto [code, status] : cases) {
        const auto request = send(addr("203.0.113.10"));
        ASSERT_TRUE(script.deliver(0, icmp_test::error_quoting(3, code, addr("198.51.100.1"), addr("203.0.113.10"), request)));
        ASSERT_TRUE(wait_for(reply_event, 2000));
        EXPECT_EQ(IcmpParseReplies(buffer.data(), 1024), 1u);
        EXPECT_EQ(reply().status, status) << int(code);
    }
}

TEST_F(icmp_echo_scripted, timeout_signals_the_event_with_no_reply) {
    // With virtual time, the 4000 ms timeout passes within the 3000 ms real wait, yet the tick
    // difference still shows at least 4000.
    virtual_time clock(20);
    const std::uint32_t before = tick_count();
    send(addr("198.51.100.1"), 4000);
    ASSERT_TRUE(wait_for(reply_event, 3000));
    EXPECT_GE(tick_count() - before, 4000u);
    EXPECT_EQ(IcmpParseReplies(buffer.data(), 1024), 0u);
    EXPECT_EQ(icmp_last_error(), ip_req_timed_out);
}

TEST_F(icmp_echo_scripted, requests_that_cannot_be_issued_fail_at_once_without_signal) {
    EXPECT_EQ(IcmpSendEcho2(reinterpret_cast<icmp_handle>(0x1234), &reply_event, nullptr, nullptr, addr("198.51.100.1"),
                            payload, 32, nullptr, buffer.data(), 1024, 4000),
              0u);
    EXPECT_EQ(icmp_last_error(), icmp_error_invalid_handle);
    // One byte below a reply record plus the 40 request bytes, which the test expects to be
    // refused as insufficient.
    EXPECT_EQ(IcmpSendEcho2(handle, &reply_event, nullptr, nullptr, addr("198.51.100.1"), payload, 32, nullptr,
                            buffer.data(), sizeof(icmp_echo_reply) + 39, 4000),
              0u);
    EXPECT_EQ(icmp_last_error(), icmp_error_insufficient_buffer);
    // A send refused with wsa_access fails at once as a general failure, unlike the
    // host-unreachable case below.
    script.fail_sends_with(wsa_access);
    EXPECT_EQ(IcmpSendEcho2(handle, &reply_event, nullptr, nullptr, addr("198.51.100.1"), payload, 32, nullptr,
                            buffer.data(), 1024, 4000),
              0u);
    EXPECT_EQ(icmp_last_error(), ip_general_failure);
    EXPECT_FALSE(wait_for(reply_event, 50));
    EXPECT_EQ(IcmpCloseHandle(reinterpret_cast<icmp_handle>(0x1234)), 0);
}

TEST_F(icmp_echo_scripted, no_route_is_answered_at_once_as_unreachable) {
    // A host-unreachable send failure does not fail the call. The request stays pending and
    // completes at once as host unreachable, so a zero-timeout wait already succeeds.
    script.fail_sends_with(wsa_host_unreachable);
    IcmpSendEcho2(handle, &reply_event, nullptr, nullptr, addr("203.0.113.10"), payload, 32, nullptr, buffer.data(), 1024,
                  4000);
    EXPECT_EQ(icmp_last_error(), icmp_error_io_pending);
    ASSERT_TRUE(wait_for(reply_event, 0));
    EXPECT_EQ(IcmpParseReplies(buffer.data(), 1024), 1u);
    EXPECT_EQ(reply().status, ip_dest_host_unreachable);
}

TEST(icmp_echo_modules, both_modules_offer_the_four_functions_and_handles_outlive_the_module) {
    raw_icmp_script script;
    for (const char* name : {"iphlpapi.dll", "icmp.dll"}) {
        module_handle module = load_library(name);
        ASSERT_NE(module, nullptr) << name;
        for (const char* entry : {"IcmpCreateFile", "IcmpSendEcho2", "IcmpParseReplies", "IcmpCloseHandle"})
            EXPECT_NE(get_proc_address(module, entry), nullptr) << name << " " << entry;
        auto create = proc_as<icmp_create_file_fn>(module, "IcmpCreateFile");
        auto close = proc_as<icmp_close_handle_fn>(module, "IcmpCloseHandle");
        // The handle is closed after the module's last load has been freed, and close still
        // returns 1.
        icmp_handle handle = create();
        free_library(module);
        EXPECT_EQ(module_load_count(name), 0u);
        EXPECT_EQ(close(handle), 1);
    }
}

}  // namespace
