#pragma once
// The device request protocol of the filter driver, shared by the driver stand-in and the
// control library: control codes and the packed records of every request. All integers
// are little-endian; records carry no padding; undefined bytes are sent as zero.
#include <bit>
#include <cstdint>

namespace kvnetdispat {

// The records are used in memory as they travel, which fixes the byte order.
static_assert(std::endian::native == std::endian::little);

inline constexpr char device_name[] = "\\\\.\\KVNetDispat";
inline constexpr char globals_device_name[] = "\\\\.\\Globals\\KVNetDispat";

inline constexpr std::uint32_t file_device_network = 0x12;
inline constexpr std::uint32_t method_buffered = 0;
inline constexpr std::uint32_t file_read_write_access = 3;

constexpr std::uint32_t control_code(std::uint32_t device_type, std::uint32_t function, std::uint32_t method,
                                     std::uint32_t access) {
    return (device_type << 16) | (access << 14) | (function << 2) | method;
}

constexpr std::uint32_t network_control_code(std::uint32_t function) {
    return control_code(file_device_network, function, method_buffered, file_read_write_access);
}

inline constexpr std::uint32_t ctl_register_endpoints = network_control_code(0x400);
inline constexpr std::uint32_t ctl_unregister_endpoints = network_control_code(0x401);
inline constexpr std::uint32_t ctl_add_endpoints = network_control_code(0x402);
inline constexpr std::uint32_t ctl_remove_endpoints = network_control_code(0x403);
inline constexpr std::uint32_t ctl_heartbeat = network_control_code(0x410);
inline constexpr std::uint32_t ctl_start_statistics = network_control_code(0x316);
inline constexpr std::uint32_t ctl_stop_statistics = network_control_code(0x317);
inline constexpr std::uint32_t ctl_query_statistics = network_control_code(0x318);
inline constexpr std::uint32_t ctl_set_process_speed = network_control_code(0x319);
inline constexpr std::uint32_t ctl_set_total_speed = network_control_code(0x324);
inline constexpr std::uint32_t ctl_start_dispatcher = network_control_code(0x327);
inline constexpr std::uint32_t ctl_stop_dispatcher = network_control_code(0x328);
inline constexpr std::uint32_t ctl_create_flow = network_control_code(0x329);
inline constexpr std::uint32_t ctl_destroy_flow = network_control_code(0x330);
inline constexpr std::uint32_t ctl_set_flow_speed = network_control_code(0x331);
inline constexpr std::uint32_t ctl_set_flow_prior = network_control_code(0x332);
inline constexpr std::uint32_t ctl_set_flow_section_speed = network_control_code(0x333);
inline constexpr std::uint32_t ctl_query_flow = network_control_code(0x334);
inline constexpr std::uint32_t ctl_insert_flow_mask = network_control_code(0x335);
inline constexpr std::uint32_t ctl_remove_flow_mask = network_control_code(0x336);
inline constexpr std::uint32_t ctl_set_drop_probability = network_control_code(0x337);

// Requests of the stand-in's own test and diagnostic tools; the library never sends them
// and the stand-in accepts them only from root.
inline constexpr std::uint32_t ctl_inject_traffic = network_control_code(0x7F0);
inline constexpr std::uint32_t ctl_query_registrations = network_control_code(0x7F1);
inline constexpr std::uint32_t ctl_query_flows = network_control_code(0x7F2);

inline constexpr std::uint8_t protocol_tcp = 6;
inline constexpr std::uint8_t protocol_udp = 17;

inline constexpr std::uint8_t direction_send = 0;
inline constexpr std::uint8_t direction_receive = 1;

enum statistics_kind : std::uint8_t {
    kind_total_sent = 0,
    kind_total_received = 1,
    kind_process_sent = 2,
    kind_process_received = 3,
    kind_all_processes_sent = 4,
    kind_all_processes_received = 5,
    kind_drop_statistic_id = 6,
};

enum flow_query_selector : std::uint8_t {
    selector_handled_bytes = 0,
    selector_udp_sections = 1,
};

inline constexpr std::uint8_t mask_kind_process_ids = 0;

// The create record is built in a buffer of this size, which bounds its mask list.
inline constexpr std::uint32_t flow_create_buffer_size = 1028;

#pragma pack(push, 1)

struct endpoint_item {
    std::uint32_t remote_address;  // as the connection table holds it
    std::uint16_t local_port;      // network byte order
    std::uint16_t remote_port;     // network byte order
    std::uint8_t protocol;
    std::uint32_t process_id;
};

// Header of register/add/remove: followed by `count` endpoint items.
struct endpoint_list_header {
    std::uint32_t count;
};

struct dispatcher_params {
    std::uint8_t direction;
    std::uint8_t flag;
    std::uint8_t undefined[2];
    std::uint32_t value1;
    std::uint32_t value2;
    std::uint32_t value3;
};

struct statistics_query {
    std::uint8_t kind;
    std::uint8_t undefined[3];
    std::uint32_t argument;
};

// Reply of the all-process kinds: followed by process_traffic_info records.
struct process_list_header {
    std::uint32_t process_count;
    std::uint32_t unread;
};

struct process_traffic_info {
    std::uint32_t process_id;
    std::uint8_t driver_defined[12];
    std::uint64_t bytes;
};

struct process_speed_request {
    std::uint8_t kind;
    std::uint8_t undefined[3];
    std::uint32_t first_value;
    std::uint32_t second_value;
};

// The caller's value B travels first, value A second.
struct total_speed_request {
    std::uint8_t direction;
    std::uint8_t undefined[3];
    std::uint32_t value_b;
    std::uint32_t value_a;
};

// Followed by the mask entries: u32 process ids for mask kind 0, else wire mask items.
struct flow_create_header {
    std::uint8_t direction;
    std::uint8_t second_byte;
    std::uint8_t mask_kind;
    std::uint8_t fourth_byte;
    std::uint32_t rate;
    std::uint32_t interval;
    std::uint32_t third_value;
    std::uint32_t mask_count;
};

struct wire_mask_item {
    std::uint32_t address;
    std::uint16_t port;
    std::uint16_t second_port;
    std::uint8_t protocol;
};

struct flow_speed_request {
    std::uint32_t flow_id;
    std::uint32_t rate;
    std::uint32_t interval;
};

struct flow_prior_request {
    std::uint32_t flow_id;
    std::uint8_t priority;
};

struct flow_section_speed_request {
    std::uint32_t flow_id;
    std::uint8_t protocol;
    std::uint32_t count;
    std::uint32_t interval;
};

struct flow_query_request {
    std::uint8_t one;  // always 1
    std::uint32_t flow_id;
    std::uint8_t selector;
};

// Followed by one entry: a u32 process id for mask kind 0, else one wire mask item.
struct flow_mask_request_header {
    std::uint32_t flow_id;
    std::uint8_t mask_kind;
};

struct traffic_injection {
    std::uint32_t process_id;  // 0: traffic of no process, counted in the totals only
    std::uint8_t direction;
    std::uint8_t undefined[3];
    std::uint64_t bytes;
};

// Reply of ctl_query_registrations: followed by `endpoint_count` endpoint items.
struct registrations_header {
    std::uint32_t client_count;
    std::uint32_t flow_count;
    std::uint32_t endpoint_count;
};

// Reply of ctl_query_flows: u32 flow count, then per flow a flow_listing followed by
// `entry_count` mask entries (u32 process ids for mask kind 0, else wire mask items).
// Flows that do not fit the output capacity are left out whole.
struct flow_listing {
    std::uint32_t flow_id;
    std::uint8_t direction;
    std::uint8_t mask_kind;
    std::uint32_t rate;
    std::uint32_t interval;
    std::uint32_t tcp_section_count;  // 0xFFFFFFFF: never limited
    std::uint32_t tcp_section_interval;
    std::uint32_t udp_section_count;
    std::uint32_t udp_section_interval;
    std::uint32_t owner_drop_probability;  // 0xFFFFFFFF: the owner never set one
    std::uint32_t entry_count;
};

#pragma pack(pop)

static_assert(sizeof(flow_listing) == 38);
static_assert(sizeof(endpoint_item) == 13);
static_assert(sizeof(dispatcher_params) == 16);
static_assert(sizeof(statistics_query) == 8);
static_assert(sizeof(process_list_header) == 8);
static_assert(sizeof(process_traffic_info) == 24);
static_assert(sizeof(process_speed_request) == 12);
static_assert(sizeof(total_speed_request) == 12);
static_assert(sizeof(flow_create_header) == 20);
static_assert(sizeof(wire_mask_item) == 9);
static_assert(sizeof(flow_speed_request) == 12);
static_assert(sizeof(flow_prior_request) == 5);
static_assert(sizeof(flow_section_speed_request) == 13);
static_assert(sizeof(flow_query_request) == 6);
static_assert(sizeof(flow_mask_request_header) == 5);
static_assert(sizeof(traffic_injection) == 16);

}  // namespace kvnetdispat
