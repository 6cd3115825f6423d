/*
 * Thin wrappers that pass the smart limit's flow queries and settings to the driver interface,
 * keyed by each flow's id. The per-flow calls go through usable(), so an absent flow or one with
 * id -1 reads as 0 and sends nothing, while the receive drop probability and the TCP connection
 * count apply to the whole machine and need no flow.
 */
#include "control_library/bandwidth_shaping/intelligent_speed_limit_flows.h"

#include "control_library/driver_channel/driver_interface.h"
#include "control_library/driver_channel/net_flow_obj.h"

namespace kvnet {
namespace {

bool usable(const net_flow_obj* flow) { return flow != nullptr && flow->flow_id() != -1; }

}  // namespace

std::uint64_t flow_handled_bytes(const net_flow_obj* flow) {
    return usable(flow) ? the_driver_interface().get_net_flow_handled_bytes(flow->flow_id()) : 0;
}

std::uint32_t flow_udp_sections(const net_flow_obj* flow) {
    return usable(flow) ? the_driver_interface().get_net_flow_udp_section_count(flow->flow_id()) : 0;
}

void set_flow_speed(const net_flow_obj* flow, std::uint32_t rate, std::uint32_t interval) {
    if (usable(flow)) the_driver_interface().set_net_flow_speed(flow->flow_id(), rate, interval);
}

void set_flow_sections(const net_flow_obj* flow, std::uint8_t protocol, std::uint32_t count, std::uint32_t period) {
    if (usable(flow)) the_driver_interface().set_net_flow_section_creating_speed(flow->flow_id(), protocol, count, period);
}

// Machine-wide setting, so there is no flow to check first.
void set_receive_drop_probability(std::uint32_t percentage) {
    the_driver_interface().set_dropping_recving_packet_probability(percentage);
}

std::uint32_t machine_tcp_connection_count() { return the_driver_interface().tcp_connection_count(); }

}  // namespace kvnet
