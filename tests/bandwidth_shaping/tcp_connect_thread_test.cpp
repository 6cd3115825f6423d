// The TCP connect probe against loopback listeners.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>

#include "control_library/bandwidth_shaping/tcp_connect_thread.h"
#include "probe_support/recording_probe_handler.h"

namespace {

using record = probe_report_record;
using handler_type = recording_probe_handler<kvnet::tcp_connect_status_handler>;

// The cases fit 55000 + value % 5000: 12345 % 5000 = 2345 gives 57345, and 5000 wraps back to
// 55000.
TEST(tcp_connect_thread_port, the_port_field_is_stored_without_byte_order_conversion) {
    const std::uint16_t field = kvnet::tcp_probe_port_field(0);
    EXPECT_EQ(field, 55000);
    std::uint8_t bytes[2];
    std::memcpy(bytes, &field, 2);
    // 55000 is 0xD6D8, so on a little-endian host the low byte 0xD8 comes first; the field keeps
    // the host-order number as it is, and the port on the wire is ntohs of it.
    EXPECT_EQ(bytes[0], 0xD8);
    EXPECT_EQ(bytes[1], 0xD6);
    EXPECT_EQ(kvnet::tcp_probe_port_field(4999), 59999);
    EXPECT_EQ(kvnet::tcp_probe_port_field(5000), 55000);
    EXPECT_EQ(kvnet::tcp_probe_port_field(12345), 57345);
}

// The wire port of the next attempt, fixing the random value the probe will draw.
std::uint16_t seed_and_predict_wire_port(unsigned seed) {
    // Reseeding after the draw makes the probe's own next rand repeat this value, as long as
    // nothing else calls rand in between.
    std::srand(seed);
    const int value = std::rand();
    std::srand(seed);
    return ntohs(kvnet::tcp_probe_port_field(value));
}

// A loopback TCP listener on the given port, closed when destroyed; ok stays false when bind or
// listen fails.
struct listener {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    explicit listener(std::uint16_t port) {
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(port);
        ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd, 8) == 0;
    }
    ~listener() { ::close(fd); }
    bool ok = false;
};

TEST(tcp_connect_thread, accepted_and_refused_attempts_are_both_answers) {
    for (bool listening : {true, false}) {
        // Both iterations use seed 7, so the probe connects to the same port with a listener and
        // without one.
        const std::uint16_t wire_port = seed_and_predict_wire_port(7);
        std::optional<listener> l;
        if (listening) {
            ASSERT_TRUE(l.emplace(wire_port).ok);
        }
        handler_type handler;
        kvnet::tcp_connect_thread probe;
        probe.set_target(htonl(INADDR_LOOPBACK));
        probe.set_handler(&handler);
        probe.start();
        handler.wait_for(kvnet::report_result);
        probe.stop();
        const auto reports = handler.reports();
        ASSERT_EQ(reports.size(), 3u) << listening;
        EXPECT_EQ(reports[0], (record{0, 1, 0}));
        EXPECT_EQ(reports[1].kind, 1);
        // Flag 0 in both cases: an accepted connect and a refused one are both answers, and each
        // comes back in under 1000.
        EXPECT_EQ(reports[1].flag, 0) << listening;
        EXPECT_LT(reports[1].value, 1000u);
        EXPECT_EQ(reports[2], (record{2, 1, 0}));
    }
}

TEST(tcp_connect_thread, a_detached_handler_hears_nothing_more) {
    handler_type handler;
    kvnet::tcp_connect_thread probe;
    probe.set_target(htonl(INADDR_LOOPBACK));
    probe.set_handler(&handler);
    probe.start();
    handler.wait_for(kvnet::report_result);
    // Once the handler is detached, nothing more reaches it, not even the stop report, through a
    // 50 ms pause and the stop.
    probe.set_handler(nullptr);
    const auto before = handler.reports().size();
    usleep(50000);
    probe.stop();
    EXPECT_EQ(handler.reports().size(), before);
}

}  // namespace
