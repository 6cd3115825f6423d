#pragma once
// Reads what counting needs from one captured frame of the "any" device (Linux cooked
// header v1 or v2): direction, protocol, the local and remote ends, and the bytes to
// count, which are the IP datagram's own length (IPv4 total length; IPv6 payload length
// plus its 40-byte header), whatever part of it was captured.
//
// What is counted where:
//   - IPv4 TCP/UDP with its ports captured: attributable to a process;
//   - IPv4 fragments after the first, other IPv4 protocols, IPv4 whose ports were not
//     captured, and all IPv6: the machine's totals only;
//   - frames to other hosts, non-IP frames, and frames too short for the IP header
//     (or with an IP header that contradicts itself): not counted.
#include <cstddef>
#include <cstdint>

namespace kvnetdispat {

enum class cooked_header { v1, v2 };

enum class packet_kind {
    attributable,  // IPv4 TCP or UDP with ports
    totals_only,
    skipped,
};

struct packet_view {
    packet_kind kind = packet_kind::skipped;
    std::uint8_t direction = 0;  // 0 sent by this machine, 1 received
    std::uint8_t protocol = 0;
    std::uint16_t local_port = 0;      // network byte order, as the connection tables hold it
    std::uint32_t remote_address = 0;  // network byte order
    std::uint16_t remote_port = 0;     // network byte order
    std::uint32_t bytes = 0;
};

packet_view parse_cooked_frame(cooked_header header, const std::uint8_t* frame, std::size_t captured);

}  // namespace kvnetdispat
