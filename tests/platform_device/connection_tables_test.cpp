// The real connection tables of this namespace, read through the built-in iphlpapi.dll.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <tuple>

#include "platform/connection_tables.h"
#include "platform/socket_owners.h"
#include "platform/system_module.h"

namespace {

// Closes the socket when the scope ends, including after an ASSERT returns early; a negative fd
// from a failed socket() is skipped.
struct fd_guard {
    int fd;
    ~fd_guard() {
        if (fd >= 0) ::close(fd);
    }
};

// A socket bound to 127.0.0.1 on a port the system picks; returns the port (network order).
std::uint16_t bind_loopback(int fd) {
    // The zeroed sockaddr_in leaves sin_port 0, so the system chooses the port and getsockname
    // reads it back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed bind returns 0, which callers treat as having no usable loopback.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 0;
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return address.sin_port;
}

// Copies rows out of a table laid out as a 4-byte row count followed by that many Row records. For
// example, a count of 3 copies 3 * sizeof(Row) bytes starting at offset 4. memcpy avoids relying
// on the raw buffer's alignment.
template <typename Row>
std::vector<Row> rows_of(const void* table) {
    std::uint32_t count = 0;
    std::memcpy(&count, table, 4);
    std::vector<Row> rows(count);
    if (count) std::memcpy(rows.data(), static_cast<const char*>(table) + 4, count * sizeof(Row));
    return rows;
}

TEST(connection_tables, own_sockets_appear_with_this_process_as_owner_in_merge_order) {
    fd_guard listener{::socket(AF_INET, SOCK_STREAM, 0)};
    const std::uint16_t listen_port = bind_loopback(listener.fd);
    ASSERT_NE(listen_port, 0) << "no IPv4 loopback here";
    ASSERT_EQ(::listen(listener.fd, 4), 0);
    fd_guard datagram{::socket(AF_INET, SOCK_DGRAM, 0)};
    const std::uint16_t udp_port = bind_loopback(datagram.fd);

    auto module = platform::load_library("iphlpapi.dll");
    auto allocate = platform::proc_as<platform::allocate_table_function>(module, "AllocateAndGetTcpExTableFromStack");
    auto extended = platform::proc_as<platform::get_extended_table_function>(module, "GetExtendedUdpTable");
    ASSERT_NE(allocate, nullptr);
    ASSERT_NE(extended, nullptr);

    void* table = nullptr;
    // The table comes from the process heap, so it is freed with heap_free on that heap once the
    // rows have been copied.
    ASSERT_EQ(allocate(&table, 1, platform::get_process_heap(), 2, platform::af_inet), 0u);
    const auto tcp = rows_of<platform::tcp_row_owner_pid>(table);
    EXPECT_TRUE(platform::heap_free(platform::get_process_heap(), 0, table));
    bool found = false;
    for (const auto& row : tcp)
        if (row.local_port == listen_port && row.local_address == htonl(INADDR_LOOPBACK)) {
            found = true;
            EXPECT_EQ(row.state, platform::tcp_state_listen);
            EXPECT_EQ(row.owning_pid, static_cast<std::uint32_t>(::getpid()));
            EXPECT_EQ(row.remote_address, 0u);
        }
    EXPECT_TRUE(found);
    // Converts to host order so that tuple comparison checks the merge order: local address, local
    // port, remote address, remote port; each row must not sort before the one before it.
    auto key = [](const platform::tcp_row_owner_pid& r) {
        return std::make_tuple(ntohl(r.local_address), ntohs(static_cast<std::uint16_t>(r.local_port)),
                               ntohl(r.remote_address), ntohs(static_cast<std::uint16_t>(r.remote_port)));
    };
    for (std::size_t i = 1; i < tcp.size(); ++i) EXPECT_LE(key(tcp[i - 1]), key(tcp[i]));

    std::uint32_t size = 0;
    // A null buffer is a size query: the call stores the needed byte count in size, and the test
    // expects status 122 for it.
    EXPECT_EQ(extended(nullptr, &size, 1, platform::af_inet, platform::udp_table_owner_pid, 0), 122u);
    // Rounds up by one word so a size that is not a multiple of 4 still fits; uint32_t storage
    // keeps the rows aligned.
    std::vector<std::uint32_t> buffer(size / 4 + 1);
    ASSERT_EQ(extended(buffer.data(), &size, 1, platform::af_inet, platform::udp_table_owner_pid, 0), 0u);
    found = false;
    for (const auto& row : rows_of<platform::udp_row_owner_pid>(buffer.data()))
        if (row.local_port == udp_port) {
            found = true;
            EXPECT_EQ(row.owning_pid, static_cast<std::uint32_t>(::getpid()));
        }
    EXPECT_TRUE(found);
    // Any family other than platform::af_inet is refused with 87.
    EXPECT_EQ(extended(buffer.data(), &size, 1, 10, platform::udp_table_owner_pid, 0), 87u) << "IPv4 only";
    platform::free_library(module);
}

// Other tests of the suite open sockets in this namespace too, so a read may meet one of
// theirs; a few attempts tell a warm cache from one that scans every time.
bool some_read_pair_without_a_scan(std::vector<platform::udp_row_owner_pid>& rows) {
    // Returns true once two back-to-back reads leave socket_owner_scan_count unchanged, meaning
    // the second read found every socket already known. It gives up after 5 attempts.
    for (int attempt = 0; attempt < 5; ++attempt) {
        platform::read_udp_rows(rows);
        const auto scans = platform::socket_owner_scan_count();
        platform::read_udp_rows(rows);
        if (platform::socket_owner_scan_count() == scans) return true;
    }
    return false;
}

TEST(connection_tables, known_sockets_are_not_looked_up_again) {
    fd_guard datagram{::socket(AF_INET, SOCK_DGRAM, 0)};
    ASSERT_NE(bind_loopback(datagram.fd), 0);
    std::vector<platform::udp_row_owner_pid> rows;
    EXPECT_TRUE(some_read_pair_without_a_scan(rows));
    const auto scans = platform::socket_owner_scan_count();
    // A socket bound after the cache has warmed up must cause at least one new scan on the next
    // read.
    fd_guard another{::socket(AF_INET, SOCK_DGRAM, 0)};
    const std::uint16_t port = bind_loopback(another.fd);
    ASSERT_TRUE(platform::read_udp_rows(rows));
    EXPECT_GT(platform::socket_owner_scan_count(), scans) << "a new socket is looked up";
    bool owned = false;
    for (const auto& row : rows) owned = owned || (row.local_port == port && row.owning_pid == static_cast<std::uint32_t>(::getpid()));
    EXPECT_TRUE(owned);
    EXPECT_TRUE(some_read_pair_without_a_scan(rows)) << "and then known";
}

}  // namespace
