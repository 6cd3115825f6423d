#pragma once
// Which IPv4 addresses count as public: everything except four fixed addresses and the
// private, link-local ranges.
#include <cstdint>

namespace kvnet {

// `address` in network byte order.
bool is_public_address(std::uint32_t address);

// A dotted IPv4 text as the system's address parser reads it; all ones when unparsable.
std::uint32_t parse_ipv4(const char* text);

}  // namespace kvnet
