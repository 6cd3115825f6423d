/*
 * Supplies the table entry points that the connection table looks up under the module name
 * "iphlpapi.dll", and serves the rows each test put into fake(). Each call takes fake_lock, counts
 * itself, and stores the arguments it received in fake(). When fake().result is not 0, the call
 * returns that value without a table. The older calls hand back a newly allocated image, while the
 * extended calls follow a size-then-read exchange with a buffer the caller owns. Both kinds of
 * image are a 4-byte row count followed by the rows, copied as they lie in memory.
 */
#include "fake_iphlpapi.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "platform/system_module.h"

namespace test {
namespace {

// For example, two rows give 4 + 2 * sizeof(Row) bytes. With no rows the image is just the count
// 0.
template <typename Row>
void* table_image(const std::vector<Row>& rows, std::size_t& bytes) {
    bytes = 4 + rows.size() * sizeof(Row);
    auto* memory = static_cast<char*>(std::malloc(bytes));
    const auto count = static_cast<std::uint32_t>(rows.size());
    std::memcpy(memory, &count, 4);
    if (!rows.empty()) std::memcpy(memory + 4, rows.data(), rows.size() * sizeof(Row));
    return memory;
}

template <typename Row>
std::uint32_t allocate(const std::vector<Row>& rows, void** table, std::int32_t order, platform::heap_handle heap,
                       std::uint32_t flags, std::uint32_t family) {
    std::lock_guard guard(fake_lock());
    auto& f = fake();
    ++f.older_calls;
    f.last_order = order;
    f.last_flags = flags;
    f.last_family = family;
    // Stored so a test can check that the caller passes the process heap.
    f.matching_heap = heap == platform::get_process_heap();
    if (f.result != 0) return f.result;
    // The malloc'd image is handed to the caller through *table, and the fake keeps no pointer to
    // it.
    std::size_t bytes = 0;
    *table = table_image(rows, bytes);
    return 0;
}

template <typename Row>
std::uint32_t extended(const std::vector<Row>& rows, void* table, std::uint32_t* size, std::int32_t order,
                       std::uint32_t family, std::int32_t table_class) {
    std::lock_guard guard(fake_lock());
    auto& f = fake();
    ++f.extended_calls;
    f.last_order = order;
    f.last_family = family;
    f.last_class = table_class;
    if (f.result != 0) return f.result;
    std::size_t bytes = 0;
    void* image = table_image(rows, bytes);
    std::uint32_t result = 0;
    // A null buffer, or a size below the image size, gets back the needed size and result 122 with
    // nothing copied. A buffer that is large enough receives the whole image, its exact size and
    // result 0. Either way the temporary image is freed below.
    if (table == nullptr || *size < bytes) {
        *size = static_cast<std::uint32_t>(bytes);
        result = 122;
    } else {
        std::memcpy(table, image, bytes);
        *size = static_cast<std::uint32_t>(bytes);
    }
    std::free(image);
    return result;
}

// These adapters bind each entry point to its table. The extended ones ignore their last argument.
std::uint32_t allocate_tcp(void** t, std::int32_t o, platform::heap_handle h, std::uint32_t fl, std::uint32_t fa) {
    return allocate(fake().tcp, t, o, h, fl, fa);
}
std::uint32_t allocate_udp(void** t, std::int32_t o, platform::heap_handle h, std::uint32_t fl, std::uint32_t fa) {
    return allocate(fake().udp, t, o, h, fl, fa);
}
std::uint32_t extended_tcp(void* t, std::uint32_t* s, std::int32_t o, std::uint32_t fa, std::int32_t c, std::uint32_t) {
    return extended(fake().tcp, t, s, o, fa, c);
}
std::uint32_t extended_udp(void* t, std::uint32_t* s, std::int32_t o, std::uint32_t fa, std::int32_t c, std::uint32_t) {
    return extended(fake().udp, t, s, o, fa, c);
}

// Returns the address in network byte order, as inet_pton writes it.
std::uint32_t ipv4(const char* dotted) {
    in_addr address{};
    ::inet_pton(AF_INET, dotted, &address);
    return address.s_addr;
}

}  // namespace

// Both are function-local statics created on first use, so every test and every entry point share
// one lock and one set of tables.
std::mutex& fake_lock() {
    static std::mutex lock;
    return lock;
}

fake_tables& fake() {
    static fake_tables tables;
    return tables;
}

void install_fake_iphlpapi(bool older, bool with_extended) {
    {
        std::lock_guard guard(fake_lock());
        // The reset happens under the lock, so an entry point running on another thread never sees
        // a half-assigned fake_tables.
        fake() = fake_tables{};
    }
    // Only the chosen groups of names are added. With both flags false, the module is installed
    // with no entries.
    platform::module_entries entries;
    if (older) {
        entries["AllocateAndGetTcpExTableFromStack"] = reinterpret_cast<platform::entry_point>(&allocate_tcp);
        entries["AllocateAndGetUdpExTableFromStack"] = reinterpret_cast<platform::entry_point>(&allocate_udp);
    }
    if (with_extended) {
        entries["GetExtendedTcpTable"] = reinterpret_cast<platform::entry_point>(&extended_tcp);
        entries["GetExtendedUdpTable"] = reinterpret_cast<platform::entry_point>(&extended_udp);
    }
    platform::install_module("iphlpapi.dll", entries);
}

void remove_fake_iphlpapi() { platform::remove_installed_module("iphlpapi.dll"); }

platform::tcp_row_owner_pid tcp(const char* local, std::uint16_t local_port, const char* remote,
                                std::uint16_t remote_port, std::uint32_t pid, std::uint32_t state) {
    // Fields follow the row type's order: state, local address, local port, remote address, remote
    // port, pid. Ports are converted to network order here, so tests can pass host-order numbers.
    return {state, ipv4(local), htons(local_port), ipv4(remote), htons(remote_port), pid};
}

platform::udp_row_owner_pid udp(const char* local, std::uint16_t local_port, std::uint32_t pid) {
    return {ipv4(local), htons(local_port), pid};
}

}  // namespace test
