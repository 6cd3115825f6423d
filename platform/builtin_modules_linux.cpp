/*
 * Builds, for a module name, the table of exported function names and addresses that the platform
 * offers in place of a system library. "iphlpapi.dll" gets the four connection-table functions
 * plus the ICMP echo functions, "icmp.dll" gets only the ICMP echo functions, and any other name
 * gets an empty table. Names are compared exactly, case included.
 */
#include "platform/builtin_modules.h"

#include "platform/connection_tables.h"
#include "platform/icmp_echo.h"

namespace platform {
namespace {

void add_icmp_echo_functions(module_entries& entries) {
    // Each function is stored as the generic entry_point type, and a caller must cast it back to
    // its real signature before calling it.
    entries["IcmpCreateFile"] = reinterpret_cast<entry_point>(&IcmpCreateFile);
    entries["IcmpSendEcho2"] = reinterpret_cast<entry_point>(&IcmpSendEcho2);
    entries["IcmpParseReplies"] = reinterpret_cast<entry_point>(&IcmpParseReplies);
    entries["IcmpCloseHandle"] = reinterpret_cast<entry_point>(&IcmpCloseHandle);
}

}  // namespace

module_entries builtin_module_entries(const std::string& name) {
    module_entries entries;
    if (name == "iphlpapi.dll") {
        entries["GetExtendedTcpTable"] = reinterpret_cast<entry_point>(&get_extended_tcp_table);
        entries["GetExtendedUdpTable"] = reinterpret_cast<entry_point>(&get_extended_udp_table);
        entries["AllocateAndGetTcpExTableFromStack"] = reinterpret_cast<entry_point>(&allocate_and_get_tcp_ex_table);
        entries["AllocateAndGetUdpExTableFromStack"] = reinterpret_cast<entry_point>(&allocate_and_get_udp_ex_table);
        // connection tables and ICMP echo functions are added here by their services
        add_icmp_echo_functions(entries);
    }
    if (name == "icmp.dll") {
        // ICMP echo functions are added here by their service
        add_icmp_echo_functions(entries);
    }
    return entries;
}

}  // namespace platform
