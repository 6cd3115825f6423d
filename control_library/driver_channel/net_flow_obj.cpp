/*
 * Wraps one driver net flow. The constructor asks the channel to create the flow and keeps the
 * returned id with copies of the creation settings. The destructor asks the channel to destroy
 * that id. Mask insert and remove pass through to the channel with the stored id.
 */
#include "control_library/driver_channel/net_flow_obj.h"

namespace kvnet {

net_flow_obj::net_flow_obj(driver_interface& channel, std::uint8_t direction, std::uint8_t second_byte,
                           std::uint8_t mask_kind, std::uint8_t fourth_byte, const void* mask_list, std::uint32_t rate,
                           std::uint32_t interval, std::uint32_t third_value)
    : channel_(channel),
      flow_id_(channel.create_net_flow(direction, second_byte, mask_kind, fourth_byte, mask_list, rate, interval,
                                       third_value)),
      direction_(direction),
      second_byte_(second_byte),
      mask_kind_(mask_kind),
      fourth_byte_(fourth_byte),
      rate_(rate),
      interval_(interval),
      third_value_(third_value) {}

net_flow_obj::~net_flow_obj() { channel_.destroy_net_flow(flow_id_); }

int net_flow_obj::insert_mask_item(std::uint8_t mask_kind, const void* entry) {
    // -1 is what create_net_flow returns on every failure, so mask changes for a refused flow
    // never reach the driver.
    if (flow_id_ == -1) return -1;
    channel_.insert_net_flow_mask_item(flow_id_, mask_kind, entry);
    return 0;
}

int net_flow_obj::remove_mask_item(std::uint8_t mask_kind, const void* entry) {
    if (flow_id_ == -1) return -1;
    channel_.remove_net_flow_mask_item(flow_id_, mask_kind, entry);
    return 0;
}

}  // namespace kvnet
