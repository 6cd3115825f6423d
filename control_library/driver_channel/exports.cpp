// The driver channel's exports: device, statistics and limits, net flows. Each forwards
// to the process-wide driver_interface and turns its answer into the export's convention.
#include "control_library/core/export_guard.h"
#include "control_library/driver_channel/driver_interface.h"
#include "kvnet_manager.h"

namespace {

// Every export goes through the process-wide instance, so whichever export is called first creates
// it.
kvnet::driver_interface& channel() { return kvnet::the_driver_interface(); }

// The convention most exports use: 0 for success, 1 for failure.
int zero_or_one(bool success) { return success ? 0 : 1; }

}  // namespace

// guarded is passed 1, the same value zero_or_one gives for failure. The lambda yields 0 once the
// channel has the device open.
KVNET_EXPORT int start_driver(void) {
    return kvnet::guarded(1, [] { return zero_or_one(channel().start_driver()); });
}

KVNET_EXPORT int stop_driver(void) {
    return kvnet::guarded(1, [] { return zero_or_one(channel().stop_driver()); });
}

// Returns the stored code unchanged, either a system error or one of the negative start codes;
// guarded is passed 0 here.
KVNET_EXPORT int get_last_error(void) {
    return kvnet::guarded(0, [] { return static_cast<int>(channel().get_last_error()); });
}

// The byte counters pass 0 to guarded and return the channel's 64-bit value unchanged.
KVNET_EXPORT uint64_t get_total_sended_bytes(void) {
    return kvnet::guarded(uint64_t{0}, [] { return channel().get_total_sended_bytes(); });
}

KVNET_EXPORT uint64_t get_total_recved_bytes(void) {
    return kvnet::guarded(uint64_t{0}, [] { return channel().get_total_recved_bytes(); });
}

KVNET_EXPORT uint64_t get_sended_bytes_by_process(uint32_t process_id) {
    return kvnet::guarded(uint64_t{0}, [=] { return channel().get_sended_bytes_by_process(process_id); });
}

KVNET_EXPORT uint64_t get_recved_bytes_by_process(uint32_t process_id) {
    return kvnet::guarded(uint64_t{0}, [=] { return channel().get_recved_bytes_by_process(process_id); });
}

// A null list returns -1 without touching the channel; otherwise this is the record count or -1 as
// the channel reports it.
KVNET_EXPORT int get_all_processes_sending_info(process_traffic_list* list) {
    return kvnet::guarded(-1, [=] { return list ? channel().get_all_processes_sending_info(*list) : -1; });
}

KVNET_EXPORT int get_all_processes_recving_info(process_traffic_list* list) {
    return kvnet::guarded(-1, [=] { return list ? channel().get_all_processes_recving_info(*list) : -1; });
}

// Unlike its neighbours, this export returns 1 for success and 0 for failure, and passes 0 to
// guarded.
KVNET_EXPORT int stop_process_statistic_id(uint32_t statistic_id) {
    return kvnet::guarded(0, [=] { return channel().stop_process_statistic_id(statistic_id) ? 1 : 0; });
}

// kind and both values go to the channel unchanged.
KVNET_EXPORT int set_process_speed(uint32_t kind, uint32_t value_a, uint32_t value_b) {
    return kvnet::guarded(1, [=] { return zero_or_one(channel().set_process_speed(kind, value_a, value_b)); });
}

KVNET_EXPORT int set_sending_total_speed(uint32_t value_a, uint32_t value_b) {
    return kvnet::guarded(1, [=] { return zero_or_one(channel().set_sending_total_speed(value_a, value_b)); });
}

KVNET_EXPORT int set_recving_total_speed(uint32_t value_a, uint32_t value_b) {
    return kvnet::guarded(1, [=] { return zero_or_one(channel().set_recving_total_speed(value_a, value_b)); });
}

KVNET_EXPORT int set_dropping_recving_packet_probability(uint32_t value) {
    return kvnet::guarded(1, [=] { return zero_or_one(channel().set_dropping_recving_packet_probability(value)); });
}

// The ten arguments are packed in order into the fixed array the channel takes. Those ending in 0
// go to indices 0 to 4, those ending in 1 to indices 5 to 9.
KVNET_EXPORT int start_net_dispatcher(uint32_t enable0, uint32_t flag0, uint32_t value01, uint32_t value02,
                                      uint32_t value03, uint32_t enable1, uint32_t flag1, uint32_t value11,
                                      uint32_t value12, uint32_t value13) {
    return kvnet::guarded(1, [=] {
        const uint32_t values[10] = {enable0, flag0, value01, value02, value03, enable1, flag1, value11, value12, value13};
        return zero_or_one(channel().start_net_dispatcher(values));
    });
}

KVNET_EXPORT int stop_net_dispatcher(void) {
    return kvnet::guarded(1, [] { return zero_or_one(channel().stop_net_dispatcher()); });
}

// The four u32 selectors are narrowed to bytes by static_cast, which keeps the low eight bits, so
// 257 arrives as 1. The channel's flow id comes back as int, with -1 passed to guarded.
KVNET_EXPORT int create_net_flow(uint32_t direction, uint32_t second_byte, uint32_t mask_kind, uint32_t fourth_byte,
                                 const void* mask_list, uint32_t rate, uint32_t interval, uint32_t third_value) {
    return kvnet::guarded(-1, [=] {
        return static_cast<int>(channel().create_net_flow(
            static_cast<uint8_t>(direction), static_cast<uint8_t>(second_byte), static_cast<uint8_t>(mask_kind),
            static_cast<uint8_t>(fourth_byte), mask_list, rate, interval, third_value));
    });
}

KVNET_EXPORT int destroy_net_flow(int flow_id) {
    return kvnet::guarded(1, [=] { return zero_or_one(channel().destroy_net_flow(flow_id)); });
}

KVNET_EXPORT int set_net_flow_speed(int flow_id, uint32_t rate, uint32_t interval) {
    return kvnet::guarded(1, [=] { return zero_or_one(channel().set_net_flow_speed(flow_id, rate, interval)); });
}

// The priority is narrowed the same way, so only its low byte reaches the driver.
KVNET_EXPORT int set_net_flow_prior(int flow_id, uint32_t priority) {
    return kvnet::guarded(
        1, [=] { return zero_or_one(channel().set_net_flow_prior(flow_id, static_cast<uint8_t>(priority))); });
}

KVNET_EXPORT int set_net_flow_section_creating_speed(int flow_id, uint32_t protocol, uint32_t count, uint32_t interval) {
    return kvnet::guarded(1, [=] {
        return zero_or_one(
            channel().set_net_flow_section_creating_speed(flow_id, static_cast<uint8_t>(protocol), count, interval));
    });
}

// entry is forwarded as a raw pointer; its layout follows mask_kind and it must stay readable for
// the call.
KVNET_EXPORT int insert_net_flow_mask_item(int flow_id, uint32_t mask_kind, const void* entry) {
    return kvnet::guarded(1, [=] {
        return zero_or_one(channel().insert_net_flow_mask_item(flow_id, static_cast<uint8_t>(mask_kind), entry));
    });
}

KVNET_EXPORT int remove_net_flow_mask_item(int flow_id, uint32_t mask_kind, const void* entry) {
    return kvnet::guarded(1, [=] {
        return zero_or_one(channel().remove_net_flow_mask_item(flow_id, static_cast<uint8_t>(mask_kind), entry));
    });
}

// Flow queries pass 0 to guarded, and the channel also yields 0 when the request fails or the
// reply is short.
KVNET_EXPORT uint64_t get_net_flow_handled_bytes(int flow_id) {
    return kvnet::guarded(uint64_t{0}, [=] { return channel().get_net_flow_handled_bytes(flow_id); });
}

KVNET_EXPORT uint32_t get_net_flow_udp_section_count(int flow_id) {
    return kvnet::guarded(uint32_t{0}, [=] { return channel().get_net_flow_udp_section_count(flow_id); });
}
