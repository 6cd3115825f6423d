#include "platform/builtin_modules.h"

#include "platform/connection_tables.h"

namespace platform {

module_entries builtin_module_entries(const std::string& name) {
    module_entries entries;
    if (name == "iphlpapi.dll") {
        entries["GetExtendedTcpTable"] = reinterpret_cast<entry_point>(&get_extended_tcp_table);
        entries["GetExtendedUdpTable"] = reinterpret_cast<entry_point>(&get_extended_udp_table);
        entries["AllocateAndGetTcpExTableFromStack"] = reinterpret_cast<entry_point>(&allocate_and_get_tcp_ex_table);
        entries["AllocateAndGetUdpExTableFromStack"] = reinterpret_cast<entry_point>(&allocate_and_get_udp_ex_table);
        // connection tables and ICMP echo functions are added here by their services
    }
    if (name == "icmp.dll") {
        // ICMP echo functions are added here by their service
    }
    return entries;
}

}  // namespace platform
