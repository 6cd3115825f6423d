// The ping probe in raw mode, with the raw ICMP socket scripted.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>

#include "control_library/bandwidth_shaping/ping_thread.h"
#include "platform/raw_icmp_script.h"
#include "platform/socket.h"
#include "platform/tick.h"
#include "probe_support/preset_setting.h"
#include "probe_support/recording_probe_handler.h"

namespace {

using record = probe_report_record;
using handler_type = recording_probe_handler<kvnet::ping_status_handler>;

const std::uint32_t r3 = ::inet_addr("198.51.100.1");
// The host's address is the destination of the scripted replies, as if r3 answered the host.
const std::uint32_t host = ::inet_addr("192.168.1.2");

// An echo reply with the request's identifier and the given sequence field (as stored).
std::vector<std::uint8_t> reply_with_sequence(const std::vector<std::uint8_t>& request, std::uint16_t sequence) {
    // Starting from a copy of the request echoes its identifier and payload, as a real echo reply
    // does.
    std::vector<std::uint8_t> icmp(request);
    // Type 0 is echo reply.
    icmp[0] = 0;
    // The sequence is copied raw, in whatever byte order the caller passes; sequence_of reads it
    // the same raw way.
    std::memcpy(icmp.data() + 6, &sequence, 2);
    // The checksum field must be zero while the checksum is computed over the message.
    icmp[2] = icmp[3] = 0;
    const std::uint16_t sum = platform::internet_checksum(icmp.data(), icmp.size());
    std::memcpy(icmp.data() + 2, &sum, 2);
    // Wraps the ICMP message in an IPv4 header from r3 to the host, the form in which a raw socket
    // hands datagrams to the reader.
    return platform::ipv4_datagram(r3, host, icmp);
}

std::uint16_t sequence_of(const std::vector<std::uint8_t>& request) {
    std::uint16_t s;
    // Bytes 6 and 7 are read raw, with no byte swap.
    std::memcpy(&s, request.data() + 6, 2);
    return s;
}

struct ping_thread_raw : ::testing::Test {
    void SetUp() override {
        // use_raw_socket 0 selects raw mode.
        PRESET_SETTING("network_monitor", "use_raw_socket", "0");
        PRESET_SETTING("smart_control", "ping_time_limit", "3000");
    }
    void TearDown() override {
        // Stopping in TearDown keeps a failed assertion from leaving the probe thread running.
        if (probe) probe->stop();
    }
    void start() {
        probe = std::make_unique<kvnet::ping_thread>(&handler, r3, false);
        ASSERT_TRUE(probe->raw_mode());
        ASSERT_TRUE(probe->has_raw_socket());
        probe->start();
        probe->wake();
    }
    // Answers the next request and returns it.
    std::vector<std::uint8_t> answer_next() {
        // Waits up to 5000 ms for the next packet sent on scripted raw socket 0.
        auto request = script.next_sent(0, 5000);
        EXPECT_EQ(request.size(), 48u);
        // Only a full 48-byte request is answered, so the reply builder never indexes past a short
        // packet.
        if (request.size() == 48) script.deliver(0, reply_with_sequence(request, sequence_of(request)));
        return request;
    }

    platform::raw_icmp_script script;
    handler_type handler{60000};  // one probing request per test
    std::unique_ptr<kvnet::ping_thread> probe;
};

TEST_F(ping_thread_raw, the_request_is_the_48_byte_echo_with_identifier_0x0200) {
    start();
    const auto request = answer_next();
    ASSERT_EQ(request.size(), 48u);
    // Type 8 code 0 is an echo request.
    EXPECT_EQ(request[0], 8);
    EXPECT_EQ(request[1], 0);
    EXPECT_EQ(request[4], 0x02);
    EXPECT_EQ(request[5], 0x00);
    // 8 header bytes, 33 payload characters and 7 zero bytes make up the 48.
    EXPECT_EQ(std::string(request.begin() + 8, request.begin() + 41), "abcdefghijklmnopqrstuvwabcdefghig");
    EXPECT_EQ(std::vector<std::uint8_t>(request.begin() + 41, request.end()), std::vector<std::uint8_t>(7, 0));
    // Summing a message together with its own valid checksum gives 0.
    EXPECT_EQ(platform::internet_checksum(request.data(), request.size()), 0);
    // The first answered request was calibration; the one answered next is the single probing
    // request.
    handler.wait_for(kvnet::report_started);
    answer_next();
    handler.wait_for(kvnet::report_result);
    probe->stop();
    const auto reports = handler.reports();
    // The order is started with r3, sent, result and stopped. The result value is a measured round
    // trip, so only its kind and flag are checked.
    ASSERT_EQ(reports.size(), 4u);
    EXPECT_EQ(reports[0], (record{0, 0, r3}));
    EXPECT_EQ(reports[1], (record{4, 0, 0}));
    EXPECT_EQ(reports[2].kind, 1);
    EXPECT_EQ(reports[2].flag, 0);
    EXPECT_EQ(reports[3], (record{2, 0, 0}));
}

TEST_F(ping_thread_raw, other_sequences_and_short_datagrams_are_ignored_and_the_wait_goes_on) {
    start();
    answer_next();  // calibration
    handler.wait_for(kvnet::report_started);
    const auto request = script.next_sent(0, 5000);
    ASSERT_EQ(request.size(), 48u);
    // The cast wraps the sequence at 16 bits, so 0xFFFF becomes 0.
    const std::uint16_t other = static_cast<std::uint16_t>(sequence_of(request) + 1);
    script.deliver(0, reply_with_sequence(request, other));
    // 0x45 reads as an IPv4 header of 20 bytes, but 27 bytes is one short of that header plus an
    // 8-byte ICMP header.
    script.deliver(0, std::vector<std::uint8_t>(27, 0x45));
    auto far_header = reply_with_sequence(request, sequence_of(request));
    // 0x4F keeps version 4 and sets the header length to 15 words, 60 bytes.
    far_header[0] = 0x4F;  // header length pointing past the datagram
    script.deliver(0, far_header);
    // Within 300 ms no result comes and the last report is still the sent one, so none of the
    // three datagrams ended the wait.
    EXPECT_EQ(handler.wait_for(kvnet::report_result, 1, 300).back(), (record{4, 0, 0}));
    script.deliver(0, reply_with_sequence(request, sequence_of(request)));
    const auto reports = handler.wait_for(kvnet::report_result);
    EXPECT_EQ(reports.back().kind, 1);
    EXPECT_EQ(reports.back().flag, 0);
    // Exactly one result: the matching reply ended the wait, and the ignored datagrams produced
    // none.
    EXPECT_EQ(handler.of_kind(kvnet::report_result).size(), 1u);
}

TEST_F(ping_thread_raw, an_unreachable_destination_reports_sent_then_0_ms_without_waiting) {
    // Every send on the raw socket fails with host unreachable.
    script.fail_sends_with(platform::wsa_host_unreachable);
    start();
    // The unreachable answer counts as a 0 ms calibration reply as well.
    handler.wait_for(kvnet::report_result, 1, 5000);
    probe->stop();
    // Calibration passes on the unreachable answer, and the probing request reports sent and then
    // a result of 0 with flag 0.
    EXPECT_EQ(handler.reports(), (std::vector<record>{{0, 0, r3}, {4, 0, 0}, {1, 0, 0}, {2, 0, 0}}));
}

TEST_F(ping_thread_raw, another_send_failure_ends_the_probe_quietly) {
    // With an access error on every send, not even the started report appears.
    script.fail_sends_with(platform::wsa_access);
    start();
    // Polls up to 500 times 2 ms, about 1 s, for the probe to stop.
    for (int i = 0; i < 500 && !probe->is_stopped(); ++i) usleep(2000);
    EXPECT_TRUE(probe->is_stopped());
    EXPECT_TRUE(handler.reports().empty());
}

TEST(ping_thread_request, buffer_checks_are_assertions) {
    // The threadsafe style runs each death statement in a freshly started copy of the test binary
    // instead of a plain fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::uint8_t buffer[48];
    // The expected text is a regular expression, so backslashes are doubled once for the regex and
    // again for the C++ literal.
    EXPECT_DEATH(kvnet::build_echo_request(nullptr, 48, 1),
                 "exception 0xE0008001: buffer not true, detail: korvane_assert file: "
                 "\\.\\\\bandwidth_shaping\\\\ping_thread line: 398");
    // 47 is one byte short of the 48 bytes that pass.
    EXPECT_DEATH(kvnet::build_echo_request(buffer, 47, 1),
                 "buffer_len >= \\(icmp_head_size\\+40\\) not true, detail: korvane_assert file: "
                 "\\.\\\\bandwidth_shaping\\\\ping_thread line: 399");
    // The sequence is stored in host byte order, so on a little-endian host 0x1234 lands as 0x34
    // then 0x12.
    kvnet::build_echo_request(buffer, 48, 0x1234);
    EXPECT_EQ(buffer[6], 0x34);  // host byte order
    EXPECT_EQ(buffer[7], 0x12);
}

}  // namespace
