/*
 * Checks that errno values convert to the socket layer's wsa_ numbers, with unknown values
 * becoming wsa_general_failure. Also checks the internet checksum on an odd-length message, and
 * that a non-blocking connect reports would-block and then its real outcome.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "platform/socket.h"

namespace {

using namespace platform;

TEST(socket_errors, errno_values_map_to_the_system_numbers) {
    const std::pair<int, int> cases[] = {
        {EAGAIN, wsa_would_block},          {EINPROGRESS, wsa_would_block},     {ENETUNREACH, wsa_host_unreachable},
        {EHOSTUNREACH, wsa_host_unreachable}, {ECONNREFUSED, wsa_connection_refused}, {ECONNRESET, wsa_connection_reset},
        {EPERM, wsa_access},                {12345, wsa_general_failure},
    };
    for (auto [error, expected] : cases) EXPECT_EQ(socket_error_from_errno(error), expected) << error;
}

TEST(socket_errors, checksum_of_a_message_with_its_checksum_is_zero) {
    // Nine bytes, an odd length, so the checksum must handle a final byte that has no partner.
    std::uint8_t message[9] = {8, 0, 0, 0, 2, 0, 0x12, 0x34, 0x61};
    const std::uint16_t sum = internet_checksum(message, sizeof message);
    std::memcpy(message + 2, &sum, 2);
    EXPECT_EQ(internet_checksum(message, sizeof message), 0);
}

TEST(sockets, pending_connect_reports_would_block_then_its_outcome) {
    // A loopback port with no listener refuses the connection.
    socket_handle listener(open_tcp_socket());
    ASSERT_TRUE(listener.valid());
    ASSERT_TRUE(bind_any(listener.get(), 0));
    std::uint16_t port = 0;
    ASSERT_TRUE(local_port(listener.get(), port));
    // Binding to port 0 and then closing gives a loopback port with no listener, so the connect is
    // refused.
    listener.reset();  // the port is now closed

    socket_handle s(open_tcp_socket());
    ASSERT_TRUE(set_non_blocking(s.get()));
    const int rc = connect_to(s.get(), htonl(INADDR_LOOPBACK), htons(port));
    // On loopback a non-blocking connect may finish at once; only a pending one needs the wait for
    // writability before its result is read.
    if (rc == socket_failure) {
        EXPECT_EQ(last_socket_error(), wsa_would_block);
        pollfd writable{s.get(), POLLOUT, 0};
        ASSERT_EQ(::poll(&writable, 1, 2000), 1);
    }
    EXPECT_EQ(connect_result(s.get()), wsa_connection_refused);
}

}  // namespace
