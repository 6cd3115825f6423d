#pragma once
// Test seam for raw ICMP sockets. While a script object lives, every raw ICMP socket
// opened through open_raw_icmp_socket is one end of a local datagram pair, and the
// script holds the other end: what the product sends (ICMP bytes, as a raw socket sends
// them) arrives there, and each datagram the test writes there (an IPv4 header and the
// ICMP message, as a raw socket receives them) is what the product receives. Waits on
// the scripted socket behave as on a real one. One script at a time.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace platform {

class raw_icmp_script {
public:
    raw_icmp_script();
    ~raw_icmp_script();
    raw_icmp_script(const raw_icmp_script&) = delete;
    raw_icmp_script& operator=(const raw_icmp_script&) = delete;

    // The test's end of the index-th raw socket opened (0 first), waiting up to
    // timeout_ms for it to be opened; -1 if it was not.
    int peer(std::size_t index, int timeout_ms);
    std::size_t sockets_opened();

    // Sends made from now on fail with this socket error (0: they succeed again).
    void fail_sends_with(int socket_error);

    // The next datagram the product sent on socket `index`, waiting up to timeout_ms;
    // empty if none came.
    std::vector<std::uint8_t> next_sent(std::size_t index, int timeout_ms);
    // Hands the product a received datagram on socket `index`.
    bool deliver(std::size_t index, const std::vector<std::uint8_t>& datagram);

    // Used by the socket layer.
    static bool open_scripted(int& product_end);
    static bool is_scripted(int fd);
    static int scripted_send_error();
    static void forget(int fd);

private:
    std::mutex lock_;
    std::vector<int> peers_;
    std::vector<int> product_ends_;
    int send_error_ = 0;
};

// Builds a datagram as a raw ICMP socket receives it: a 20-byte IPv4 header from
// `source` (network order) followed by `icmp`.
std::vector<std::uint8_t> ipv4_datagram(std::uint32_t source, std::uint32_t destination,
                                        const std::vector<std::uint8_t>& icmp, std::uint8_t ttl = 64);

}  // namespace platform
