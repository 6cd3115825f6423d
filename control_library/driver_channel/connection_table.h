#pragma once
// The machine's TCP and UDP endpoints with their owning processes, read from the system
// library "iphlpapi.dll", and what changed between two reads. Used by one thread at a
// time; it has no lock.
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "kvnetdispat_protocol.h"
#include "platform/connection_tables.h"
#include "platform/system_module.h"

namespace kvnet {

using endpoint_item = kvnetdispat::endpoint_item;
using tcp_row = platform::tcp_row_owner_pid;
using udp_row = platform::udp_row_owner_pid;

class connection_table {
public:
    connection_table();
    virtual ~connection_table();
    connection_table(const connection_table&) = delete;
    connection_table& operator=(const connection_table&) = delete;

    // 0 on success, -1 when no table entry point exists, else the system's error.
    std::int32_t read_tcp(std::vector<tcp_row>& table);
    std::int32_t read_udp(std::vector<udp_row>& table);

    // Every current TCP endpoint followed by every current UDP endpoint.
    std::vector<endpoint_item> full_list();

    // Endpoints added and removed since the previous call. `tcp_row_count` receives the
    // size of the current TCP table and is left alone when that table cannot be read.
    // The first call reports every endpoint as added; endpoints of a full list taken
    // before it that have gone since are reported removed, so that nothing the driver was
    // given stays registered for ever.
    void global_difference(std::vector<endpoint_item>& added, std::vector<endpoint_item>& removed,
                           std::uint32_t& tcp_row_count);

    void watch(std::uint32_t process_id);
    void unwatch(std::uint32_t process_id);
    // The machine's UDP rows added and removed since the previous call for this watched
    // process; false when the process is not watched or the table cannot be read.
    bool process_udp_difference(std::uint32_t process_id, std::vector<udp_row>& added, std::vector<udp_row>& removed);

private:
    platform::module_handle library_;
    platform::heap_handle heap_;
    platform::get_extended_table_function get_extended_tcp_table_ = nullptr;
    platform::get_extended_table_function get_extended_udp_table_ = nullptr;
    platform::allocate_table_function allocate_tcp_table_ = nullptr;
    platform::allocate_table_function allocate_udp_table_ = nullptr;
    std::unique_ptr<std::vector<tcp_row>> last_tcp_;
    std::unique_ptr<std::vector<udp_row>> last_udp_;
    // The tables the last full list was made from, until the next difference has used them.
    std::unique_ptr<std::vector<tcp_row>> listed_tcp_;
    std::unique_ptr<std::vector<udp_row>> listed_udp_;
    std::map<std::uint32_t, std::unique_ptr<std::vector<udp_row>>> watched_;
};

endpoint_item to_endpoint(const tcp_row& row);
endpoint_item to_endpoint(const udp_row& row);

}  // namespace kvnet
