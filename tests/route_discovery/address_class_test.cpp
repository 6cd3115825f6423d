/*
 * A table test of is_public_address applied to parse_ipv4 results, probing both edges of each
 * excluded block and the addresses just outside them, plus parse_ipv4's failure value and byte
 * order.
 */
#include <gtest/gtest.h>

#include "control_library/route_discovery/address_class.h"

namespace {

TEST(is_public_address, address_classes) {
    const std::pair<const char*, bool> cases[] = {
        {"0.0.0.0", false},        {"127.0.0.1", false},       {"224.0.0.1", false},      {"255.255.255.255", false},
        {"10.0.0.0", false},       {"10.255.255.255", false},  {"169.254.0.0", false},    {"169.254.255.255", false},
        {"172.16.0.0", false},     {"172.31.255.255", false},  {"192.168.0.0", false},    {"192.168.255.255", false},
        {"192.168.1.1", false},    {"172.32.0.1", true},       {"172.15.255.255", true},  {"127.0.0.2", true},
        {"224.0.0.2", true},       {"11.0.0.0", true},         {"9.255.255.255", true},   {"169.253.255.255", true},
        {"192.169.0.0", true},     {"198.51.100.1", true},     {"203.0.113.10", true},    {"0.0.0.1", true},
    };
    // Streaming the text names the failing row in gtest's message.
    for (auto [text, expected] : cases) EXPECT_EQ(kvnet::is_public_address(kvnet::parse_ipv4(text)), expected) << text;
}

TEST(parse_ipv4, unparsable_text_is_all_ones) {
    EXPECT_EQ(kvnet::parse_ipv4("not an address"), 0xFFFFFFFFu);
    // The first octet lands in the lowest byte of the value.
    EXPECT_EQ(kvnet::parse_ipv4("1.2.3.4"), 0x04030201u);
}

}  // namespace
