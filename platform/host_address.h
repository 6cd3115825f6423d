#pragma once
// Host-name resolution for IPv4, standing in for the system's host lookup.
#include <cstdint>
#include <string>

namespace platform {

// The first IPv4 address of a host name (network order), or false.
bool resolve_ipv4(const std::string& name, std::uint32_t& address);

// This machine's own host name, or empty.
std::string own_host_name();

}  // namespace platform
