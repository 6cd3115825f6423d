#pragma once
// Hosts smart limiting: owns the controller (or, while no route is known, its own route
// search that finds one), looks for the download client every second, and keeps the
// client's three net flows following its process and UDP endpoints.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "control_library/bandwidth_shaping/intelligent_speed_limit.h"
#include "control_library/core/mutex.h"
#include "control_library/core/thread.h"
#include "control_library/driver_channel/connection_table.h"
#include "control_library/driver_channel/net_flow_obj.h"
#include "control_library/driver_channel/process_tracker.h"
#include "control_library/route_discovery/trace_route_help.h"

namespace kvnet {

class manage_thread : public thread {
public:
    manage_thread();
    ~manage_thread() override;

    int setup(std::uint32_t target, std::uint32_t ttl, int flag);
    void teardown();
    int set_ports(std::uint32_t first, std::uint32_t second, std::uint32_t third);

    // Status and control, forwarded to the controller; the fallback when there is none.
    int current_ping_status();
    int current_tcp_status();
    int current_udp_status();
    // False when there is no controller.
    bool set_ping_deadline(std::uint32_t deadline);
    bool set_tcp_max(std::uint32_t maximum);
    bool set_udp_max(std::uint32_t maximum);
    int ping_deadline(int want_default);
    int tcp_max(int want_default);
    int udp_max(int want_default);

    // One pass of the management loop; the loop runs it every 1000 ms.
    void pass();

    // For tests and status: what the thread holds now.
    std::uint32_t client_pid() const { return client_pid_; }
    bool has_controller();
    bool has_route_search();
    std::int32_t flow_id(int which);  // 0 send, 1 receive, 2 UDP send; -2 when absent

    static inline const std::vector<std::string> watched_names{"KorvaneService.exe", "Korvane5.exe"};

protected:
    void run() override;

private:
    void take_route_from_search();
    void start_controller(std::uint32_t target, std::uint32_t ttl, bool udp_enabled);
    void follow_client(const std::map<std::string, std::uint32_t>& running);
    void adopt_client(std::uint32_t process_id);
    void switch_client(std::uint32_t process_id);
    void update_udp_mask();
    void create_udp_send_flow();
    void release_client_flows();
    std::vector<flow_mask_item> client_udp_patterns(const std::vector<udp_row>& rows) const;
    std::unique_ptr<net_flow_obj> create_process_flow(std::uint8_t direction, std::uint8_t fourth_byte,
                                                      std::uint32_t interval);

    std::uint32_t client_pid_ = 0;
    std::atomic<std::uint16_t> client_ports_[3]{};
    std::unique_ptr<net_flow_obj> send_flow_, recv_flow_, udp_send_flow_;
    process_tracker tracker_;
    connection_table table_;
    std::uint32_t route_target_ = 0, route_ttl_ = 0;

    // Guards the controller and the route search: a pass uses them throughout, and
    // teardown must not destroy them under it.
    mutex objects_lock_;
    std::unique_ptr<trace_route_help> route_search_;
    std::unique_ptr<intelligent_speed_limit> controller_;
};

// The process-wide management thread, created at the first smart-limit export.
manage_thread& the_manage_thread();

}  // namespace kvnet
