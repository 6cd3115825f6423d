#pragma once
// What the smart limit asks of the driver channel. A flow that is absent or that the
// driver refused (flow id -1) is skipped: its counts are 0 and settings are not sent.
#include <cstdint>

namespace kvnet {

class net_flow_obj;

std::uint64_t flow_handled_bytes(const net_flow_obj* flow);
std::uint32_t flow_udp_sections(const net_flow_obj* flow);
void set_flow_speed(const net_flow_obj* flow, std::uint32_t rate, std::uint32_t interval);
void set_flow_sections(const net_flow_obj* flow, std::uint8_t protocol, std::uint32_t count, std::uint32_t period);
void set_receive_drop_probability(std::uint32_t percentage);
// TCP connections on the machine as the driver channel last counted them.
std::uint32_t machine_tcp_connection_count();

}  // namespace kvnet
