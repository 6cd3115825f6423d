/*
 * Classifies an IPv4 address as public. It rejects four fixed addresses, then four private or
 * link-local ranges, all written as dotted text and parsed on each call.
 */
#include "control_library/route_discovery/address_class.h"

#include <arpa/inet.h>

#include <initializer_list>

namespace kvnet {

std::uint32_t parse_ipv4(const char* text) { return ::inet_addr(text); }

bool is_public_address(std::uint32_t address) {
    for (const char* special : {"0.0.0.0", "127.0.0.1", "224.0.0.1", "255.255.255.255"})
        if (address == parse_ipv4(special)) return false;
    const std::uint32_t host = ntohl(address);
    const char* const ranges[][2] = {{"10.0.0.0", "10.255.255.255"},
                                     {"169.254.0.0", "169.254.255.255"},
                                     {"172.16.0.0", "172.31.255.255"},
                                     {"192.168.0.0", "192.168.255.255"}};
    for (const auto& range : ranges)
        if (host >= ntohl(parse_ipv4(range[0])) && host <= ntohl(parse_ipv4(range[1]))) return false;
    return true;
}

}  // namespace kvnet
