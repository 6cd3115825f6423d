#pragma once
// The channel to the filter driver: owns the device handle, keeps the driver told which
// local endpoints belong to which process, manages the driver's statistics collection
// and offers one method per driver request. Every request is made under one re-entrant
// lock. Its thread is the one-second endpoint loop with the driver's heartbeat.
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "control_library/core/mutex.h"
#include "control_library/core/thread.h"
#include "control_library/driver_channel/connection_table.h"
#include "kvnet_manager.h"
#include "platform/device.h"

namespace kvnet {

class driver_interface : public thread {
public:
    driver_interface();
    ~driver_interface() override;

    bool start_driver();
    bool stop_driver();
    std::int32_t get_last_error() const { return last_error_.load(); }

    // Statistics and limits.
    std::uint64_t get_total_sended_bytes();
    std::uint64_t get_total_recved_bytes();
    std::uint64_t get_sended_bytes_by_process(std::uint32_t process_id);
    std::uint64_t get_recved_bytes_by_process(std::uint32_t process_id);
    // Records copied, or -1 when the device is closed or statistics are off.
    int get_all_processes_sending_info(process_traffic_list& list);
    int get_all_processes_recving_info(process_traffic_list& list);
    bool stop_process_statistic_id(std::uint32_t statistic_id);
    bool set_process_speed(std::uint32_t kind, std::uint32_t value_a, std::uint32_t value_b);
    bool set_sending_total_speed(std::uint32_t value_a, std::uint32_t value_b);
    bool set_recving_total_speed(std::uint32_t value_a, std::uint32_t value_b);
    bool start_net_dispatcher(const std::uint32_t (&values)[10]);
    bool stop_net_dispatcher();
    bool set_dropping_recving_packet_probability(std::uint32_t value);

    // Net flows. The mask list is a u32 count followed by the entries (see the header).
    std::int32_t create_net_flow(std::uint8_t direction, std::uint8_t second_byte, std::uint8_t mask_kind,
                                 std::uint8_t fourth_byte, const void* mask_list, std::uint32_t rate,
                                 std::uint32_t interval, std::uint32_t third_value);
    bool destroy_net_flow(std::int32_t flow_id);
    bool set_net_flow_speed(std::int32_t flow_id, std::uint32_t rate, std::uint32_t interval);
    bool set_net_flow_prior(std::int32_t flow_id, std::uint8_t priority);
    bool set_net_flow_section_creating_speed(std::int32_t flow_id, std::uint8_t protocol, std::uint32_t count,
                                             std::uint32_t interval);
    bool insert_net_flow_mask_item(std::int32_t flow_id, std::uint8_t mask_kind, const void* entry);
    bool remove_net_flow_mask_item(std::int32_t flow_id, std::uint8_t mask_kind, const void* entry);
    std::uint64_t get_net_flow_handled_bytes(std::int32_t flow_id);
    std::uint32_t get_net_flow_udp_section_count(std::int32_t flow_id);

    // Internal steps of start and stop, and one pass of the endpoint loop.
    bool register_endpoints();
    bool release_registration();
    bool start_statistics();
    bool stop_statistics();
    void sync_endpoints();

    // Written by the endpoint loop; read without the lock.
    std::uint32_t tcp_connection_count() const { return tcp_connection_count_.load(std::memory_order_relaxed); }
    bool is_open() const { return device_.load() != platform::invalid_device_handle; }
    std::uint32_t registration_refs() const;
    std::uint32_t statistic_ref() const;

protected:
    void run() override;

private:
    bool request(std::uint32_t code, const void* input, std::uint32_t input_size, void* output,
                 std::uint32_t output_size, std::uint32_t& returned);
    bool plain_request(std::uint32_t code, const void* input = nullptr, std::uint32_t input_size = 0);
    bool status_request(std::uint32_t code, const void* input, std::uint32_t input_size);
    bool send_endpoints(std::uint32_t code, const std::vector<endpoint_item>& items);
    std::uint64_t query_counter(std::uint8_t kind, std::uint32_t argument);
    int query_process_list(std::uint8_t kind, process_traffic_list& list);
    bool set_total_speed(std::uint8_t direction, std::uint32_t value_a, std::uint32_t value_b);
    // A flow query's value; 0 when the request fails or the reply is short.
    template <typename Value>
    Value query_flow_value(std::int32_t flow_id, std::uint8_t selector);
    bool change_mask(std::uint32_t code, std::int32_t flow_id, std::uint8_t mask_kind, const void* entry);
    void record_system_error();
    bool run_stop_sequence();

    std::atomic<platform::device_handle> device_{platform::invalid_device_handle};
    std::atomic<std::int32_t> last_error_{0};
    std::uint32_t registration_refs_ = 0;
    std::uint32_t statistic_ref_ = 0;
    std::unique_ptr<connection_table> table_;
    std::atomic<std::uint32_t> tcp_connection_count_{0};
    mutable mutex lock_;
};

// The process-wide channel, created at first use.
driver_interface& the_driver_interface();

}  // namespace kvnet
