#pragma once
// Builders of the ICMP messages a raw socket receives, for scripted tests.
#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/raw_icmp_script.h"
#include "platform/socket.h"

namespace icmp_test {

inline std::uint32_t addr(const char* dotted) {
    in_addr a{};
    ::inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

// An ICMP message with a valid checksum.
inline std::vector<std::uint8_t> icmp_message(std::uint8_t type, std::uint8_t code, std::vector<std::uint8_t> rest) {
    std::vector<std::uint8_t> m{type, code, 0, 0};
    m.insert(m.end(), rest.begin(), rest.end());
    const std::uint16_t sum = platform::internet_checksum(m.data(), m.size());
    std::memcpy(m.data() + 2, &sum, 2);
    return m;
}

// An echo reply answering `request` (the ICMP bytes that were sent) from `from`.
inline std::vector<std::uint8_t> echo_reply_to(const std::vector<std::uint8_t>& request, std::uint32_t from,
                                               std::uint32_t to = addr("192.168.1.2")) {
    std::vector<std::uint8_t> rest(request.begin() + 4, request.end());
    return platform::ipv4_datagram(from, to, icmp_message(0, 0, rest));
}

// An ICMP error of `type`/`code` from `router` quoting the IPv4 header and first 8
// bytes of a packet `quoted_icmp_or_udp` that was sent to `destination`.
inline std::vector<std::uint8_t> error_quoting(std::uint8_t type, std::uint8_t code, std::uint32_t router,
                                               std::uint32_t destination, const std::vector<std::uint8_t>& quoted,
                                               std::uint8_t quoted_protocol = 1) {
    auto inner = platform::ipv4_datagram(addr("192.168.1.2"), destination,
                                         std::vector<std::uint8_t>(quoted.begin(), quoted.begin() + 8), 1);
    inner[9] = quoted_protocol;
    std::vector<std::uint8_t> rest{0, 0, 0, 0};
    rest.insert(rest.end(), inner.begin(), inner.end());
    return platform::ipv4_datagram(router, addr("192.168.1.2"), icmp_message(type, code, rest));
}

}  // namespace icmp_test
