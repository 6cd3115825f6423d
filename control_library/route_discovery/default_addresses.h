#pragma once
// The built-in network defaults of this build (set as CMake cache variables).
namespace kvnet {

// Far address the trace route aims at and the UDP probe sends towards.
inline constexpr char default_server_address[] = TIDEGATE_DEFAULT_FAR_ADDRESS;
// The reverse-trace server, its port, and the hop reported when it stays silent.
inline constexpr char default_reverse_server[] = TIDEGATE_DEFAULT_REVERSE_SERVER;
inline constexpr int default_reverse_port = TIDEGATE_DEFAULT_REVERSE_PORT;
inline constexpr char default_fallback_address[] = TIDEGATE_DEFAULT_FALLBACK_ADDRESS;

}  // namespace kvnet
