#pragma once
// A net flow the library creates for itself. The driver's flow lives as long as this
// object; a flow the driver refused keeps the id -1 and its mask changes are skipped.
#include <cstdint>

#include "control_library/driver_channel/driver_interface.h"

namespace kvnet {

class net_flow_obj {
public:
    // The mask list is only read here; its owner frees it afterwards.
    net_flow_obj(driver_interface& channel, std::uint8_t direction, std::uint8_t second_byte, std::uint8_t mask_kind,
                 std::uint8_t fourth_byte, const void* mask_list, std::uint32_t rate, std::uint32_t interval,
                 std::uint32_t third_value);
    virtual ~net_flow_obj();
    net_flow_obj(const net_flow_obj&) = delete;
    net_flow_obj& operator=(const net_flow_obj&) = delete;

    std::int32_t flow_id() const { return flow_id_; }

    // -1 when the flow was refused; otherwise 0, whatever the driver answered.
    int insert_mask_item(std::uint8_t mask_kind, const void* entry);
    int remove_mask_item(std::uint8_t mask_kind, const void* entry);

    std::uint8_t direction() const { return direction_; }
    std::uint8_t second_byte() const { return second_byte_; }
    std::uint8_t mask_kind() const { return mask_kind_; }
    std::uint8_t fourth_byte() const { return fourth_byte_; }
    std::uint32_t rate() const { return rate_; }
    std::uint32_t interval() const { return interval_; }
    std::uint32_t third_value() const { return third_value_; }

private:
    driver_interface& channel_;
    std::int32_t flow_id_;
    std::uint8_t direction_;
    std::uint8_t second_byte_;
    std::uint8_t mask_kind_;
    std::uint8_t fourth_byte_;
    std::uint32_t rate_;
    std::uint32_t interval_;
    std::uint32_t third_value_;
};

}  // namespace kvnet
