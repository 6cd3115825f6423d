#pragma once
// A stand-in "iphlpapi.dll" whose tables the test sets, installed over the built-in one.
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/connection_tables.h"

namespace test {

struct fake_tables {
    std::vector<platform::tcp_row_owner_pid> tcp;
    std::vector<platform::udp_row_owner_pid> udp;
    std::uint32_t result = 0;  // returned instead of a table when not 0
    int older_calls = 0;
    int extended_calls = 0;
    std::int32_t last_order = -1;
    std::uint32_t last_flags = 0;
    std::uint32_t last_family = 0;
    std::int32_t last_class = -1;
    bool matching_heap = true;
};

fake_tables& fake();
// Held by the fake's entry points; a test that changes the tables while a driver thread
// may read them holds it too.
std::mutex& fake_lock();

// Installs a module with the older calls, the extended calls, or both; resets fake().
void install_fake_iphlpapi(bool older, bool extended);
void remove_fake_iphlpapi();

// Row builders: dotted addresses and host-order ports.
platform::tcp_row_owner_pid tcp(const char* local, std::uint16_t local_port, const char* remote,
                                std::uint16_t remote_port, std::uint32_t pid, std::uint32_t state = 5);
platform::udp_row_owner_pid udp(const char* local, std::uint16_t local_port, std::uint32_t pid);

}  // namespace test
