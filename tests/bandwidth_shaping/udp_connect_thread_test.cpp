// The UDP probe's port cycle and matching, and its loop with the raw ICMP socket scripted.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "control_library/bandwidth_shaping/udp_connect_thread.h"
#include "platform/raw_icmp_script.h"
#include "platform/timed_wait.h"
#include "platform_icmp/icmp_test_support.h"
#include "probe_support/recording_probe_handler.h"

namespace {

using record = probe_report_record;
using handler_type = recording_probe_handler<kvnet::udp_connect_status_handler>;
using kvnet::probe_send_ticks;

// Builds a send-tick map that marks each given port as outstanding, with tick 1.
probe_send_ticks outstanding(std::initializer_list<std::uint16_t> ports) {
    probe_send_ticks ticks;
    for (auto p : ports) ticks[p] = 1;
    return ticks;
}

TEST(udp_probe_ports, cycle_skips_outstanding_ports_and_wraps) {
    struct port_case {
        std::uint16_t port;
        std::uint32_t pause;
        probe_send_ticks ticks;
        std::uint16_t next;
    };
    // With pause 2000 the cycle runs from 18000 to 18060 and then wraps to 18000; with pause 20000
    // it runs to 18006. The last case works out as 18000 + 47536 % 47536 = 18000, so a port far
    // past the range also returns to the start.
    const port_case cases[] = {
        {18000, 2000, outstanding({18000}), 18001},
        {18059, 2000, outstanding({18059}), 18060},           // range 60 + 1 entry
        {18060, 2000, outstanding({18060}), 18000},           // 18000 + m - 1 wraps
        {18001, 2000, outstanding({18001, 18002}), 18003},    // 18002 still outstanding
        {18006, 20000, outstanding({18006}), 18000},          // no handler: range 6 + 1
        {18000, 0, outstanding({18000}), 18001},              // a zero pause does not divide by zero
        {65535, 1, outstanding({65535}), 18000 + (65535 - 17999) % 47536},
    };
    for (const auto& c : cases) EXPECT_EQ(kvnet::next_probe_port(c.port, c.pause, c.ticks), c.next) << c.port;
}

// A time-exceeded message as the raw socket receives it, quoting a UDP header.
std::vector<std::uint8_t> time_exceeded(std::uint16_t source_port, std::uint16_t destination_port,
                                        std::uint8_t type = 11) {
    // The quoted UDP header is built big-endian, byte by byte, as it appears on the wire, with the
    // source and destination ports first.
    const std::vector<std::uint8_t> udp{static_cast<std::uint8_t>(source_port >> 8), static_cast<std::uint8_t>(source_port),
                                        static_cast<std::uint8_t>(destination_port >> 8),
                                        static_cast<std::uint8_t>(destination_port), 0, 9, 0, 0};
    return icmp_test::error_quoting(type, 0, icmp_test::addr("198.51.100.1"), icmp_test::addr("127.0.0.1"), udp, 17);
}

TEST(udp_probe_matching, by_type_length_and_quoted_ports) {
    const auto ticks = outstanding({18000, 18001});
    auto shortened = time_exceeded(40000, 18000);
    // One byte short of the full 56-byte message, so the quoted ports can't be read in full.
    shortened.resize(55);
    struct match_case {
        const char* what;
        std::vector<std::uint8_t> datagram;
        std::uint16_t local_port;
        std::optional<std::uint16_t> expected;
    };
    const match_case cases[] = {
        {"answer", time_exceeded(40000, 18001), 40000, 18001},
        {"55 bytes", shortened, 40000, std::nullopt},
        {"unreachable, not time exceeded", time_exceeded(40000, 18000, 3), 40000, std::nullopt},
        {"another source port", time_exceeded(40001, 18000), 40000, std::nullopt},
        {"any source port while ours is unknown", time_exceeded(40001, 18000), 0, 18000},
        {"port no longer outstanding", time_exceeded(40000, 18002), 40000, std::nullopt},
    };
    // This guards the 55-byte case, which is short only if a full message is 56 bytes.
    ASSERT_EQ(time_exceeded(1, 2).size(), 56u);
    // A port is returned only when the type is time exceeded, the length is full, the quoted
    // source port equals local_port (or local_port is 0), and the quoted destination port is still
    // outstanding in ticks.
    for (const auto& c : cases)
        EXPECT_EQ(kvnet::match_time_exceeded(c.datagram.data(), c.datagram.size(), c.local_port, ticks), c.expected)
            << c.what;
}

// Receives the probes on loopback so the test sees each port and the probe's source port.
struct probe_sink {
    // One UDP socket for each probe port, 18000, 18001 and 18002, bound on loopback.
    int fds[3];
    probe_sink() {
        for (int i = 0; i < 3; ++i) {
            fds[i] = ::socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            sa.sin_port = htons(static_cast<std::uint16_t>(18000 + i));
            ::bind(fds[i], reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        }
    }
    ~probe_sink() {
        for (int fd : fds) ::close(fd);
    }
    // The probe's source port once a datagram reached port 18000 + i, or 0.
    std::uint16_t source_of(int i) {
        pollfd readable{fds[i], POLLIN, 0};
        // Waits up to 10 s for a datagram; a timeout or an error gives 0, which the test treats as
        // no probe seen.
        if (::poll(&readable, 1, 10000) != 1) return 0;
        sockaddr_in from{};
        socklen_t length = sizeof from;
        char byte;
        if (::recvfrom(fds[i], &byte, 1, 0, reinterpret_cast<sockaddr*>(&from), &length) != 1) return 0;
        return ntohs(from.sin_port);
    }
};

TEST(udp_connect_thread_scripted, an_answer_to_the_third_probe_first_reports_the_two_older_lost) {
    probe_sink sink;
    platform::raw_icmp_script script;
    platform::virtual_time clock(100);
    handler_type handler(2000);
    kvnet::udp_connect_thread probe(htonl(INADDR_LOOPBACK));
    ASSERT_TRUE(probe.init_probe(3));
    probe.set_handler(&handler);
    probe.start();
    // The three probes reach ports 18000, 18001 and 18002, and all come from the same source port.
    const std::uint16_t source = sink.source_of(0);
    ASSERT_NE(source, 0);
    EXPECT_EQ(sink.source_of(1), source);
    EXPECT_EQ(sink.source_of(2), source);

    // This answer quotes a source port one above the probe's own, so the probe must ignore it.
    ASSERT_TRUE(script.deliver(0, time_exceeded(static_cast<std::uint16_t>(source + 1), 18002)));
    EXPECT_TRUE(handler.wait_for(kvnet::report_result, 1, 300).size() == 1);  // only (0, 1, 0): ignored
    // An answer to the third probe (port 18002) makes the probe report 18000 and 18001 as lost
    // before it reports the answer itself, three results in all.
    ASSERT_TRUE(script.deliver(0, time_exceeded(source, 18002)));
    handler.wait_for(kvnet::report_result, 3);
    probe.stop();
    probe.set_handler(nullptr);
    probe.close_sockets();

    const auto results = handler.of_kind(kvnet::report_result);
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0].flag, 1);
    EXPECT_EQ(results[1].flag, 1);
    EXPECT_EQ(results[2].flag, 0);
    // Values are ages, so the probe sent first carries the largest one.
    EXPECT_GT(results[0].value, results[1].value);  // older probes are older
    // Being under loss_age shows that the older two were declared lost because a newer probe was
    // answered, not because they timed out.
    EXPECT_LT(results[0].value, kvnet::udp_connect_thread::loss_age);
    EXPECT_EQ(handler.reports().front(), (record{0, 1, 0}));
    EXPECT_EQ(handler.reports().back(), (record{2, 1, 0}));
}

TEST(udp_connect_thread_scripted, close_sockets_stops_a_running_probe) {
    platform::raw_icmp_script script;
    handler_type handler(2000);
    kvnet::udp_connect_thread probe(htonl(INADDR_LOOPBACK));
    ASSERT_TRUE(probe.init_probe(3));
    probe.set_handler(&handler);
    probe.start();
    handler.wait_for(kvnet::report_started);
    // close_sockets alone ends the run: is_stopped holds as soon as it returns, and the stop
    // report comes last.
    probe.close_sockets();
    EXPECT_TRUE(probe.is_stopped());
    EXPECT_EQ(handler.reports().back(), (record{2, 1, 0}));
}

}  // namespace
