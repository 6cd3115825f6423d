// What the capture reads from a cooked frame, and how a packet is attributed.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kvnetdispat/core/driver_state.h"
#include "kvnetdispat/core/packet_parser.h"

namespace {

using kvnetdispat::cooked_header;
using kvnetdispat::packet_kind;

struct frame_spec {
    std::uint16_t packet_type = 4;  // outgoing
    std::uint16_t ether_type = 0x0800;
    std::uint8_t version_ihl = 0x45;
    std::uint16_t total_length = 1500;
    std::uint16_t fragment = 0;  // flags and offset
    std::uint8_t protocol = 6;
    const char* source = "192.168.1.2";
    const char* destination = "203.0.113.10";
    std::uint16_t source_port = 40000;
    std::uint16_t destination_port = 80;
    std::size_t cut = 0;  // captured bytes, 0: all built
};

// A v1 cooked header is 16 bytes: packet type, hardware type, address length, 8 address bytes and
// the ether type. A v2 header is 20 bytes: the ether type first, then 2 zero bytes, the interface
// index, the hardware type, a one-byte packet type, the address length and 8 address bytes. After
// it come the IP header, `ihl * 4` bytes, then 8 bytes for the transport header. For `0x45` with
// v1 that makes 16 + 20 + 8 = 44 bytes. Only the IP fields the parser reads are filled in, and the
// rest stay zero.
std::vector<std::uint8_t> build(const frame_spec& f, cooked_header header = cooked_header::v1) {
    std::vector<std::uint8_t> frame;
    auto put16 = [&](std::uint16_t v) {
        frame.push_back(static_cast<std::uint8_t>(v >> 8));
        frame.push_back(static_cast<std::uint8_t>(v));
    };
    if (header == cooked_header::v1) {
        put16(f.packet_type);
        put16(1);  // ARPHRD_ETHER
        // Address length, with the 8 address bytes after it left zero.
        put16(6);
        frame.resize(frame.size() + 8);
        put16(f.ether_type);
    } else {
        put16(f.ether_type);
        put16(0);
        frame.resize(frame.size() + 4);  // interface index
        put16(1);
        frame.push_back(static_cast<std::uint8_t>(f.packet_type));
        frame.push_back(6);
        frame.resize(frame.size() + 8);
    }
    // Offset of the IP header: 16 for v1, 20 for v2.
    const std::size_t ip = frame.size();
    // With `0x46` the header is 24 bytes, so the ports move 4 bytes further in.
    frame.resize(ip + (f.version_ihl & 0x0F) * 4 + 8);
    frame[ip] = f.version_ihl;
    frame[ip + 2] = static_cast<std::uint8_t>(f.total_length >> 8);
    frame[ip + 3] = static_cast<std::uint8_t>(f.total_length);
    frame[ip + 6] = static_cast<std::uint8_t>(f.fragment >> 8);
    frame[ip + 7] = static_cast<std::uint8_t>(f.fragment);
    frame[ip + 9] = f.protocol;
    inet_pton(AF_INET, f.source, &frame[ip + 12]);
    inet_pton(AF_INET, f.destination, &frame[ip + 16]);
    const std::size_t l4 = ip + (f.version_ihl & 0x0F) * 4;
    // Ports are written whatever the protocol is, so the ICMP case carries port bytes that the
    // parser must ignore.
    const std::uint16_t ports[2] = {htons(f.source_port), htons(f.destination_port)};
    std::memcpy(&frame[l4], ports, 4);
    // `cut` trims the captured bytes only. The IP total length stays as built, so `bytes` can
    // exceed what was captured.
    if (f.cut) frame.resize(f.cut);
    return frame;
}

// Network order, as the parser reports addresses. An unparsable string gives 0.
std::uint32_t address(const char* dotted) {
    std::uint32_t a = 0;
    inet_pton(AF_INET, dotted, &a);
    return a;
}

// Each case gives the expected kind, direction (0 sent, 1 received), local and remote ports,
// remote address and IP total length.
TEST(packet_parser, reads_direction_ends_and_ip_length) {
    struct parse_case {
        const char* name;
        frame_spec frame;
        cooked_header header;
        packet_kind kind;
        std::uint8_t direction;
        std::uint16_t local_port, remote_port;
        const char* remote;
        std::uint32_t bytes;
    };
    // Notes on the cases: a received frame swaps the ends, so its destination is the local port.
    // Fragment `0x2000` sets only "more fragments" at offset 0, while `0x2010` has offset 16 and
    // so no ports. The cut at 16 + 20 + 2 leaves only the source port, but `bytes` is still the
    // 1500 from the IP header. The cut at 16 + 12 and `ihl` 4 (16 bytes) both fall short of a
    // 20-byte IP header.
    const std::vector<parse_case> cases = {
        {"sent TCP", {}, cooked_header::v1, packet_kind::attributable, 0, 40000, 80, "203.0.113.10", 1500},
        {"received TCP", {.packet_type = 0, .source = "203.0.113.10", .destination = "192.168.1.2", .source_port = 80, .destination_port = 40000},
         cooked_header::v1, packet_kind::attributable, 1, 40000, 80, "203.0.113.10", 1500},
        {"received UDP broadcast", {.packet_type = 1, .total_length = 60, .protocol = 17, .source = "192.168.1.9", .destination = "192.168.1.255", .source_port = 68, .destination_port = 67},
         cooked_header::v1, packet_kind::attributable, 1, 67, 68, "192.168.1.9", 60},
        {"header v2, sent UDP", {.total_length = 100, .protocol = 17}, cooked_header::v2, packet_kind::attributable, 0, 40000, 80, "203.0.113.10", 100},
        {"IP options move the ports", {.version_ihl = 0x46}, cooked_header::v1, packet_kind::attributable, 0, 40000, 80, "203.0.113.10", 1500},
        {"first fragment keeps its ports", {.fragment = 0x2000}, cooked_header::v1, packet_kind::attributable, 0, 40000, 80, "203.0.113.10", 1500},
        {"later fragment: totals only", {.fragment = 0x2010}, cooked_header::v1, packet_kind::totals_only, 0, 0, 0, "0.0.0.0", 1500},
        {"ICMP: totals only", {.total_length = 84, .protocol = 1}, cooked_header::v1, packet_kind::totals_only, 0, 0, 0, "0.0.0.0", 84},
        {"ports not captured: totals only", {.cut = 16 + 20 + 2}, cooked_header::v1, packet_kind::totals_only, 0, 0, 0, "0.0.0.0", 1500},
        {"another host's frame", {.packet_type = 3}, cooked_header::v1, packet_kind::skipped, 0, 0, 0, "0.0.0.0", 0},
        {"ARP", {.ether_type = 0x0806}, cooked_header::v1, packet_kind::skipped, 0, 0, 0, "0.0.0.0", 0},
        {"IP header cut short", {.cut = 16 + 12}, cooked_header::v1, packet_kind::skipped, 0, 0, 0, "0.0.0.0", 0},
        {"cooked header cut short", {.cut = 10}, cooked_header::v1, packet_kind::skipped, 0, 0, 0, "0.0.0.0", 0},
        {"header length below 20", {.version_ihl = 0x44}, cooked_header::v1, packet_kind::skipped, 0, 0, 0, "0.0.0.0", 0},
        {"total length below the header", {.total_length = 10}, cooked_header::v1, packet_kind::skipped, 0, 0, 0, "0.0.0.0", 0},
        {"version 6 in an IPv4 frame", {.version_ihl = 0x65}, cooked_header::v1, packet_kind::skipped, 0, 0, 0, "0.0.0.0", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto frame = build(c.frame, c.header);
        const auto view = kvnetdispat::parse_cooked_frame(c.header, frame.data(), frame.size());
        EXPECT_EQ(view.kind, c.kind);
        EXPECT_EQ(view.bytes, c.bytes);
        // Direction, ends and protocol are checked only for attributable packets. For the other
        // kinds only `kind` and `bytes` are compared.
        if (c.kind != packet_kind::attributable) continue;
        EXPECT_EQ(view.direction, c.direction);
        // The parser gives ports in network order, so the host-order expectations are converted.
        EXPECT_EQ(view.local_port, htons(c.local_port));
        EXPECT_EQ(view.remote_port, htons(c.remote_port));
        EXPECT_EQ(view.remote_address, address(c.remote));
        EXPECT_EQ(view.protocol, c.frame.protocol);
    }
}

TEST(packet_parser, ipv6_counts_in_the_totals_with_its_header) {
    // A v1 header, a 40-byte IPv6 header and 8 bytes after it. The packet-type bytes stay 0,
    // meaning addressed to this host, so the direction is received.
    std::vector<std::uint8_t> frame(16 + 40 + 8);
    frame[1] = 0;  // to us
    frame[14] = 0x86;
    frame[15] = 0xDD;
    frame[16] = 0x60;
    // The payload length is bytes 4 and 5 of the IPv6 header, here `0x01 0x00` = 256. The expected
    // 296 is 256 + 40.
    frame[16 + 4] = 0x01;  // payload length 256
    const auto view = kvnetdispat::parse_cooked_frame(cooked_header::v1, frame.data(), frame.size());
    EXPECT_EQ(view.kind, packet_kind::totals_only);
    EXPECT_EQ(view.direction, 1);
    EXPECT_EQ(view.bytes, 296u);
}

// Drives `driver_state` directly, with no daemon or socket.
TEST(packet_attribution, by_connection_then_listener_for_tcp_and_by_port_for_udp) {
    kvnetdispat::driver_state state;
    const auto client = state.open_client(false);
    // TCP 40000 -> 203.0.113.10:80 of pid 7, a listener on 8080 of pid 8, UDP 5353 of pid 9.
    std::vector<std::uint8_t> record(4 + 3 * 13);
    record[0] = 3;
    auto item = [&](int i, std::uint32_t remote, std::uint16_t local, std::uint16_t remote_port, std::uint8_t protocol,
                    std::uint32_t pid) {
        kvnetdispat::endpoint_item e{remote, htons(local), htons(remote_port), protocol, pid};
        std::memcpy(&record[4 + 13 * i], &e, 13);
    };
    item(0, address("203.0.113.10"), 40000, 80, 6, 7);
    item(1, 0, 8080, 0, 6, 8);
    item(2, 0, 5353, 0, 17, 9);
    std::vector<std::uint8_t> out;
    ASSERT_EQ(state.handle(client, kvnetdispat::ctl_register_endpoints, record, 0, out), 0u);

    auto count = [&](const frame_spec& f) {
        const auto frame = build(f);
        state.count_packet(kvnetdispat::parse_cooked_frame(cooked_header::v1, frame.data(), frame.size()));
    };
    count({});                                   // pid 7 sends 1500
    count({.packet_type = 0, .total_length = 40, .source = "203.0.113.10", .destination = "192.168.1.2", .source_port = 80, .destination_port = 40000});
    count({.destination = "203.0.113.11"});      // same port, other remote end: nobody's
    // It reaches 8080 from an end no connection names, so the TCP listener takes it.
    count({.packet_type = 0, .total_length = 60, .source = "198.51.100.7", .source_port = 5555, .destination_port = 8080});  // listener
    count({.total_length = 200, .protocol = 17, .source_port = 5353, .destination_port = 53});
    count({.total_length = 84, .protocol = 1});  // ICMP
    count({.packet_type = 3});                   // not ours at all

    // Frames no one owns still go into the totals. Sent is 1500 for pid 7 + 1500 for the other
    // remote + 200 UDP + 84 ICMP. Received is 40 + 60. The frame of packet type 3 appears nowhere.
    const auto& counters = state.counters();
    EXPECT_EQ(counters.of_process(7, 0), 1500u);
    EXPECT_EQ(counters.of_process(7, 1), 40u);
    EXPECT_EQ(counters.of_process(8, 1), 60u);
    EXPECT_EQ(counters.of_process(9, 0), 200u);
    EXPECT_EQ(counters.total(0), 1500u + 1500u + 200u + 84u);
    EXPECT_EQ(counters.total(1), 40u + 60u);
}

}  // namespace
