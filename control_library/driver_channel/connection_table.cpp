/*
 * Reads the system's IPv4 TCP and UDP connection tables through entry points looked up by name at
 * construction, using the allocating one when found and the size-querying one otherwise, and
 * compares sorted snapshots to report rows that appeared or vanished. `full_list` returns every
 * current row and keeps that listing. The first `global_difference` afterwards reports every row
 * as added, plus listed rows that have since gone as removed; later calls compare against the
 * previous snapshot. Each watched process id keeps its own UDP snapshot.
 */
#include "control_library/driver_channel/connection_table.h"

#include <cstring>

namespace kvnet {
namespace {

constexpr std::int32_t no_entry_point = -1;
constexpr std::int32_t sorted = 1;
constexpr std::uint32_t older_call_flags = 2;

// Rows compare as unsigned byte strings over their address fields, which lie next to
// each other in both layouts; owner and state take no part.
int compare_rows(const tcp_row& a, const tcp_row& b) {
    return std::memcmp(&a.local_address, &b.local_address, 4 * sizeof(std::uint32_t));
}
int compare_rows(const udp_row& a, const udp_row& b) {
    return std::memcmp(&a.local_address, &b.local_address, 2 * sizeof(std::uint32_t));
}

template <typename Row, typename Added, typename Removed>
void merge(const std::vector<Row>& previous, const std::vector<Row>& current, Added&& on_added, Removed&& on_removed) {
    // A two-index walk over two sorted vectors: an equal pair is skipped, a smaller previous row
    // was removed, a smaller current row was added. E.g. previous A C and current B C give A
    // removed, B added, C skipped.
    std::size_t p = 0, c = 0;
    while (p < previous.size() || c < current.size()) {
        const int order = p == previous.size() ? 1 : c == current.size() ? -1 : compare_rows(previous[p], current[c]);
        if (order == 0) {
            ++p;
            ++c;
        } else if (order < 0) {
            on_removed(previous[p++]);
        } else {
            on_added(current[c++]);
        }
    }
}

template <typename Row>
void copy_rows(const void* table, std::size_t available, std::vector<Row>& rows) {
    // The table starts with a 32-bit row count; rows beyond what `available` bytes hold are cut
    // off, so a count larger than the buffer never reads past it.
    std::uint32_t count = 0;
    std::memcpy(&count, table, sizeof count);
    const std::size_t fits = (available - sizeof count) / sizeof(Row);
    rows.resize(count < fits ? count : fits);
    if (!rows.empty()) std::memcpy(rows.data(), static_cast<const char*>(table) + sizeof count, rows.size() * sizeof(Row));
}

template <typename Row>
std::int32_t read_table(platform::allocate_table_function allocate, platform::get_extended_table_function extended,
                        std::int32_t table_class, platform::heap_handle heap, std::vector<Row>& rows) {
    rows.clear();
    if (allocate != nullptr) {
        void* table = nullptr;
        // Asks for a sorted table allocated on `heap`; any other result than no_error is handed
        // back as the error.
        const std::uint32_t result = allocate(&table, sorted, heap, older_call_flags, platform::af_inet);
        if (result != platform::table_result::no_error) return static_cast<std::int32_t>(result);
        std::uint32_t count = 0;
        std::memcpy(&count, table, sizeof count);
        copy_rows(table, sizeof count + std::size_t{count} * sizeof(Row), rows);
        // The table came from the process heap; it goes back there.
        platform::heap_free(heap, 0, table);
        return 0;
    }
    if (extended != nullptr) {
        std::uint32_t size = 0;
        // A null buffer asks for the needed size; no_error at this point counts as an empty table,
        // with `rows` left cleared.
        std::uint32_t result = extended(nullptr, &size, sorted, platform::af_inet, table_class, 0);
        if (result == platform::table_result::no_error) return 0;
        if (result != platform::table_result::insufficient_buffer) return static_cast<std::int32_t>(result);
        // Rounded up to 32-bit words plus one spare; e.g. size 100 gives 26 words, 104 bytes.
        std::vector<std::uint32_t> buffer((size + 3) / 4 + 1);
        result = extended(buffer.data(), &size, sorted, platform::af_inet, table_class, 0);
        if (result != platform::table_result::no_error) return static_cast<std::int32_t>(result);
        // A size under 4 is raised to 4 so that `copy_rows` can read the count without wrapping
        // its size subtraction.
        copy_rows(buffer.data(), size < 4 ? 4 : size, rows);
        return 0;
    }
    return no_entry_point;
}

}  // namespace

// UDP rows have no remote end, so their item takes 0 for the address and the remote port.
endpoint_item to_endpoint(const tcp_row& row) {
    return {row.remote_address, static_cast<std::uint16_t>(row.local_port), static_cast<std::uint16_t>(row.remote_port),
            kvnetdispat::protocol_tcp, row.owning_pid};
}

endpoint_item to_endpoint(const udp_row& row) {
    return {0, static_cast<std::uint16_t>(row.local_port), 0, kvnetdispat::protocol_udp, row.owning_pid};
}

connection_table::connection_table()
    : library_(platform::load_library("iphlpapi.dll")), heap_(platform::get_process_heap()) {
    if (library_ == nullptr) return;
    using platform::proc_as;
    get_extended_tcp_table_ = proc_as<platform::get_extended_table_function>(library_, "GetExtendedTcpTable");
    get_extended_udp_table_ = proc_as<platform::get_extended_table_function>(library_, "GetExtendedUdpTable");
    allocate_tcp_table_ = proc_as<platform::allocate_table_function>(library_, "AllocateAndGetTcpExTableFromStack");
    allocate_udp_table_ = proc_as<platform::allocate_table_function>(library_, "AllocateAndGetUdpExTableFromStack");
}

connection_table::~connection_table() {
    if (library_ != nullptr) platform::free_library(library_);
}

std::int32_t connection_table::read_tcp(std::vector<tcp_row>& table) {
    return read_table(allocate_tcp_table_, get_extended_tcp_table_, platform::tcp_table_owner_pid_all, heap_, table);
}

std::int32_t connection_table::read_udp(std::vector<udp_row>& table) {
    return read_table(allocate_udp_table_, get_extended_udp_table_, platform::udp_table_owner_pid, heap_, table);
}

// A table that fails to read is left out of the result and keeps its earlier listing.
std::vector<endpoint_item> connection_table::full_list() {
    std::vector<endpoint_item> items;
    auto tcp = std::make_unique<std::vector<tcp_row>>();
    if (read_tcp(*tcp) == 0) {
        for (const auto& row : *tcp) items.push_back(to_endpoint(row));
        listed_tcp_ = std::move(tcp);
    }
    auto udp = std::make_unique<std::vector<udp_row>>();
    if (read_udp(*udp) == 0) {
        for (const auto& row : *udp) items.push_back(to_endpoint(row));
        listed_udp_ = std::move(udp);
    }
    return items;
}

// `tcp_row_count` is set only when the TCP read succeeds, and a failed read keeps the old
// snapshot. E.g. with A B listed and B C now present, the first call adds B and C and removes A.
void connection_table::global_difference(std::vector<endpoint_item>& added, std::vector<endpoint_item>& removed,
                                         std::uint32_t& tcp_row_count) {
    added.clear();
    removed.clear();
    auto add = [&](const auto& row) { added.push_back(to_endpoint(row)); };
    auto remove = [&](const auto& row) { removed.push_back(to_endpoint(row)); };

    auto ignore = [](const auto&) {};

    auto tcp = std::make_unique<std::vector<tcp_row>>();
    if (read_tcp(*tcp) == 0) {
        tcp_row_count = static_cast<std::uint32_t>(tcp->size());
        merge(last_tcp_ ? *last_tcp_ : std::vector<tcp_row>{}, *tcp, add, remove);
        if (!last_tcp_ && listed_tcp_) merge(*listed_tcp_, *tcp, ignore, remove);
        last_tcp_ = std::move(tcp);
        // Dropped on each successful read, so a listing affects only the first difference, and a
        // listing made later is discarded.
        listed_tcp_.reset();
    }
    auto udp = std::make_unique<std::vector<udp_row>>();
    if (read_udp(*udp) == 0) {
        merge(last_udp_ ? *last_udp_ : std::vector<udp_row>{}, *udp, add, remove);
        if (!last_udp_ && listed_udp_) merge(*listed_udp_, *udp, ignore, remove);
        last_udp_ = std::move(udp);
        listed_udp_.reset();
    }
}

void connection_table::watch(std::uint32_t process_id) { watched_.try_emplace(process_id); }

void connection_table::unwatch(std::uint32_t process_id) { watched_.erase(process_id); }

// False for an unwatched id or a failed read, with the snapshot unchanged; the first call after
// `watch` reports every current UDP row, of all processes, as added.
bool connection_table::process_udp_difference(std::uint32_t process_id, std::vector<udp_row>& added,
                                              std::vector<udp_row>& removed) {
    auto entry = watched_.find(process_id);
    if (entry == watched_.end()) return false;
    added.clear();
    removed.clear();
    auto current = std::make_unique<std::vector<udp_row>>();
    if (read_udp(*current) != 0) return false;
    merge(entry->second ? *entry->second : std::vector<udp_row>{}, *current,
          [&](const udp_row& row) { added.push_back(row); }, [&](const udp_row& row) { removed.push_back(row); });
    entry->second = std::move(current);
    return true;
}

}  // namespace kvnet
