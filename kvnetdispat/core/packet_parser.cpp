/*
 * Turns one cooked capture frame into a packet_view: the cooked header gives the direction and
 * link protocol, then IPv4 gives the length, the protocol and, when present, the ports and remote
 * address, while IPv6 gives only a length. Each failed check returns the view as filled so far, so
 * its kind stays skipped or totals_only.
 */
#include "kvnetdispat/core/packet_parser.h"

#include <cstring>

namespace kvnetdispat {
namespace {

constexpr std::uint16_t ether_ipv4 = 0x0800;
constexpr std::uint16_t ether_ipv6 = 0x86DD;

// Cooked packet types.
constexpr std::uint16_t to_us = 0, broadcast = 1, multicast = 2, outgoing = 4;

// Reads a big-endian 16-bit field; ports and addresses are copied raw instead, so they stay in
// network byte order.
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

packet_view parse_ipv4(const std::uint8_t* ip, std::size_t captured, std::uint8_t direction) {
    packet_view view;
    view.direction = direction;
    if (captured < 20 || (ip[0] >> 4) != 4) return view;
    // The header length nibble counts 32-bit words; e.g. a first byte of 0x45 gives 5 * 4 = 20
    // bytes.
    const std::size_t header_length = std::size_t{ip[0] & 0x0Fu} * 4;
    const std::uint16_t total_length = be16(ip + 2);
    if (header_length < 20 || total_length < header_length) return view;
    view.bytes = total_length;
    view.protocol = ip[9];
    view.kind = packet_kind::totals_only;
    // The low 13 bits of the flags and fragment field are the fragment offset; a nonzero offset
    // marks a later fragment, which carries no ports.
    const bool later_fragment = (be16(ip + 6) & 0x1FFF) != 0;
    if (later_fragment || (view.protocol != 6 && view.protocol != 17) || captured < header_length + 4 ||
        total_length < header_length + 4)
        return view;
    const std::uint8_t* ports = ip + header_length;
    // Endpoints are found by local port and remote end; the local address plays no part.
    std::memcpy(&view.remote_address, direction == 0 ? ip + 16 : ip + 12, 4);
    // For a sent packet the source port comes first and is local, and the remote address is the
    // destination; for a received one the destination port is local and the remote address is the
    // source.
    std::memcpy(direction == 0 ? &view.local_port : &view.remote_port, ports, 2);
    std::memcpy(direction == 0 ? &view.remote_port : &view.local_port, ports + 2, 2);
    view.kind = packet_kind::attributable;
    return view;
}

}  // namespace

packet_view parse_cooked_frame(cooked_header header, const std::uint8_t* frame, std::size_t captured) {
    std::size_t header_length;
    std::uint16_t packet_type, protocol;
    // v1 holds the packet type in its first two bytes and the protocol at offset 14 of 16; v2
    // holds the protocol first and the packet type at offset 10 of 20.
    if (header == cooked_header::v1) {
        header_length = 16;
        if (captured < header_length) return {};
        packet_type = be16(frame);
        protocol = be16(frame + 14);
    } else {
        header_length = 20;
        if (captured < header_length) return {};
        protocol = be16(frame);
        packet_type = frame[10];
    }
    std::uint8_t direction;
    if (packet_type == outgoing)
        direction = 0;
    else if (packet_type == to_us || packet_type == broadcast || packet_type == multicast)
        direction = 1;
    else
        return {};  // another host's frame seen in promiscuous mode
    const std::uint8_t* ip = frame + header_length;
    const std::size_t ip_captured = captured - header_length;
    if (protocol == ether_ipv4) return parse_ipv4(ip, ip_captured, direction);
    packet_view view;
    view.direction = direction;
    if (protocol == ether_ipv6 && ip_captured >= 40 && (ip[0] >> 4) == 6) {
        view.kind = packet_kind::totals_only;
        // The IPv6 payload length leaves out the fixed 40-byte header, so it is added; e.g. a
        // payload of 1200 counts as 1240 bytes.
        view.bytes = 40u + be16(ip + 4);
    }
    return view;
}

}  // namespace kvnetdispat
