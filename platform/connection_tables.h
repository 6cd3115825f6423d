#pragma once
// The system's IPv4 connection tables with the owning process of every endpoint, in the
// layout of the IP helper tables: u32 row count, then the rows. Rows come sorted by their
// address fields taken as unsigned byte strings (TCP: local address, local port, remote
// address, remote port; UDP: local address, local port), the order in which the
// connection table tracker merges two reads.
//
// The four table functions are the entry points "GetExtendedTcpTable",
// "GetExtendedUdpTable", "AllocateAndGetTcpExTableFromStack" and
// "AllocateAndGetUdpExTableFromStack" of the built-in module "iphlpapi.dll".
#include <cstdint>
#include <vector>

namespace platform {

inline constexpr std::uint32_t af_inet = 2;

// Results of the table functions, as the IP helper reports them.
namespace table_result {
inline constexpr std::uint32_t no_error = 0;
inline constexpr std::uint32_t not_enough_memory = 8;
inline constexpr std::uint32_t invalid_parameter = 87;
inline constexpr std::uint32_t insufficient_buffer = 122;
}  // namespace table_result

inline constexpr std::int32_t tcp_table_owner_pid_listener = 3;
inline constexpr std::int32_t tcp_table_owner_pid_connections = 4;
inline constexpr std::int32_t tcp_table_owner_pid_all = 5;
inline constexpr std::int32_t udp_table_owner_pid = 1;

// Connection states as the IP helper numbers them.
enum tcp_state : std::uint32_t {
    tcp_state_closed = 1,
    tcp_state_listen = 2,
    tcp_state_syn_sent = 3,
    tcp_state_syn_received = 4,
    tcp_state_established = 5,
    tcp_state_fin_wait1 = 6,
    tcp_state_fin_wait2 = 7,
    tcp_state_close_wait = 8,
    tcp_state_closing = 9,
    tcp_state_last_ack = 10,
    tcp_state_time_wait = 11,
};

// Addresses in network byte order; ports in network byte order in the low 16 bits.
struct tcp_row_owner_pid {
    std::uint32_t state;
    std::uint32_t local_address;
    std::uint32_t local_port;
    std::uint32_t remote_address;
    std::uint32_t remote_port;
    std::uint32_t owning_pid;
};

struct udp_row_owner_pid {
    std::uint32_t local_address;
    std::uint32_t local_port;
    std::uint32_t owning_pid;
};

static_assert(sizeof(tcp_row_owner_pid) == 24);
static_assert(sizeof(udp_row_owner_pid) == 12);

// The process heap that the older table calls allocate from.
using heap_handle = void*;
heap_handle get_process_heap();
bool heap_free(heap_handle heap, std::uint32_t flags, void* memory);

using get_extended_table_function = std::uint32_t (*)(void* table, std::uint32_t* size, std::int32_t order,
                                                      std::uint32_t family, std::int32_t table_class,
                                                      std::uint32_t reserved);
using allocate_table_function = std::uint32_t (*)(void** table, std::int32_t order, heap_handle heap,
                                                  std::uint32_t flags, std::uint32_t family);

std::uint32_t get_extended_tcp_table(void* table, std::uint32_t* size, std::int32_t order, std::uint32_t family,
                                     std::int32_t table_class, std::uint32_t reserved);
std::uint32_t get_extended_udp_table(void* table, std::uint32_t* size, std::int32_t order, std::uint32_t family,
                                     std::int32_t table_class, std::uint32_t reserved);
std::uint32_t allocate_and_get_tcp_ex_table(void** table, std::int32_t order, heap_handle heap, std::uint32_t flags,
                                            std::uint32_t family);
std::uint32_t allocate_and_get_udp_ex_table(void** table, std::int32_t order, heap_handle heap, std::uint32_t flags,
                                            std::uint32_t family);

// The rows themselves, sorted; false when the system table cannot be read.
bool read_tcp_rows(std::vector<tcp_row_owner_pid>& rows);
bool read_udp_rows(std::vector<udp_row_owner_pid>& rows);

}  // namespace platform
