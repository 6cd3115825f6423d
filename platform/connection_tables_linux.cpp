/*
 * Builds the IPv4 connection tables from the kernel's /proc/net/tcp and /proc/net/udp listings.
 * parse_proc_net reads a whole listing into a per-thread buffer and turns each well-formed line
 * into a parsed_socket. owners_of passes the sockets' inodes to socket_owner_pids to get process
 * ids. read_tcp_rows and read_udp_rows join the two and sort the rows by their byte-string key.
 * The table entry points then filter the rows and copy them, behind a u32 count, either into the
 * caller's buffer or into malloc memory that heap_free releases; the marker from get_process_heap
 * is the only heap they accept.
 */
#include "platform/connection_tables.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>

#include "platform/socket_owners.h"

namespace platform {
namespace {

// One listing line, with its kernel state already mapped to a tcp_state value and its socket
// inode, which is the key used to look up the owner.
struct parsed_socket {
    std::uint32_t state;
    std::uint32_t local_address;
    std::uint32_t local_port;
    std::uint32_t remote_address;
    std::uint32_t remote_port;
    std::uint64_t inode;
};

// Reads to end of file, growing the string by 256 KiB whenever less than 64 KiB is free, because
// the listing's length is not known beforehand; a read interrupted by a signal is retried. If open
// fails, text is left untouched; if a read fails, text keeps what was read so far and false is
// returned.
bool read_whole_file(const char* path, std::string& text) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    text.clear();
    std::size_t used = 0;
    for (;;) {
        if (text.size() - used < 65536) text.resize(used + 262144);
        const ssize_t got = ::read(fd, text.data() + used, text.size() - used);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            ::close(fd);
            // Trims the spare room so text.size() is exactly the bytes read; got == 0 is end of
            // file and a negative got is a read error.
            text.resize(used);
            return got == 0;
        }
        used += static_cast<std::size_t>(got);
    }
}

// Gives the value of one hex digit in either case, or -1 for any other character, which parse_hex
// treats as a malformed field.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Reads hex digits up to `stop`; false when none or another character comes first.
bool parse_hex(const char*& p, const char* end, char stop, std::uint64_t& value) {
    value = 0;
    const char* start = p;
    for (; p < end && *p != stop; ++p) {
        const int digit = hex_value(*p);
        if (digit < 0) return false;
        value = value << 4 | static_cast<std::uint64_t>(digit);
    }
    // Needs at least one digit and the stop character still ahead; p is left on the stop
    // character, which the caller steps over.
    return p > start && p < end;
}

void skip_spaces(const char*& p, const char* end) {
    while (p < end && *p == ' ') ++p;
}

// Skips one field, up to a space or the line's end, then the spaces after it, leaving p on the
// next field.
void skip_field(const char*& p, const char* end) {
    while (p < end && *p != ' ' && *p != '\n') ++p;
    skip_spaces(p, end);
}

// The kernel prints an address as the hex of its in-memory (network order) word read as a
// host integer, so the parsed value already is the network-order u32; the port is printed
// in host order.
bool parse_endpoint(const char*& p, const char* end, std::uint32_t& address, std::uint32_t& port) {
    std::uint64_t a = 0, q = 0;
    if (!parse_hex(p, end, ':', a)) return false;
    // Steps over the ':' that parse_hex stopped on.
    ++p;
    if (!parse_hex(p, end, ' ', q)) return false;
    skip_spaces(p, end);
    address = static_cast<std::uint32_t>(a);
    // Example: a port printed as 0050 parses as 80 and is stored as htons(80), so its bytes in
    // memory are 00 50, as in the tables.
    port = htons(static_cast<std::uint16_t>(q));
    return true;
}

// Maps the kernel's state number to the IP helper numbering; for example, 0x0A becomes
// tcp_state_listen (2). Both 0x03 and 0x0C give syn_received, and any number not listed gives
// tcp_state_closed.
std::uint32_t table_state(std::uint64_t kernel_state) {
    switch (kernel_state) {
        case 0x01: return tcp_state_established;
        case 0x02: return tcp_state_syn_sent;
        case 0x03: return tcp_state_syn_received;
        case 0x04: return tcp_state_fin_wait1;
        case 0x05: return tcp_state_fin_wait2;
        case 0x06: return tcp_state_time_wait;
        case 0x08: return tcp_state_close_wait;
        case 0x09: return tcp_state_last_ack;
        case 0x0A: return tcp_state_listen;
        case 0x0B: return tcp_state_closing;
        case 0x0C: return tcp_state_syn_received;
        default: return tcp_state_closed;
    }
}

// Returns false only when the file cannot be read; a file with no newline, or lines that do not
// parse, give fewer sockets but still return true. A line is parsed as slot, local endpoint,
// remote endpoint, state, five skipped fields, then the inode in decimal.
bool parse_proc_net(const char* path, std::vector<parsed_socket>& sockets) {
    // Kept per thread so later reads reuse the buffer's capacity.
    thread_local std::string text;
    if (!read_whole_file(path, text)) return false;
    sockets.clear();
    const char* p = text.data();
    const char* end = p + text.size();
    p = static_cast<const char*>(std::memchr(p, '\n', text.size()));  // the heading line
    if (p == nullptr) return true;
    ++p;
    while (p < end) {
        const char* line_end = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        // The last line may have no newline.
        if (line_end == nullptr) line_end = end;
        parsed_socket s{};
        std::uint64_t state = 0, inode = 0;
        const char* q = p;
        skip_spaces(q, line_end);
        skip_field(q, line_end);  // slot number
        bool ok = parse_endpoint(q, line_end, s.local_address, s.local_port) &&
                  parse_endpoint(q, line_end, s.remote_address, s.remote_port) && parse_hex(q, line_end, ' ', state);
        if (ok) {
            skip_spaces(q, line_end);
            for (int field = 0; field < 5; ++field) skip_field(q, line_end);  // queues .. timeout
            // The inode field must be present before strtoull reads its decimal digits; a line
            // without it is dropped.
            ok = q < line_end;
            inode = std::strtoull(q, nullptr, 10);
        }
        if (ok) {
            s.state = table_state(state);
            s.inode = inode;
            sockets.push_back(s);
        }
        p = line_end + 1;
    }
    return true;
}

// Gives one pid slot per socket; read_tcp_rows and read_udp_rows pair pids with sockets by index.
std::vector<std::uint32_t> owners_of(const std::vector<parsed_socket>& sockets) {
    std::vector<std::uint64_t> inodes(sockets.size());
    for (std::size_t i = 0; i < sockets.size(); ++i) inodes[i] = sockets[i].inode;
    std::vector<std::uint32_t> pids(sockets.size());
    socket_owner_pids(inodes, pids);
    return pids;
}

// Unsigned byte-string order of a network-order field is the order of its byte-swapped value.
auto tcp_key(const tcp_row_owner_pid& r) {
    // On a little-endian host, port bytes 00 50 swap to 0x0050, so addresses and ports compare by
    // their network bytes, with the first byte most significant.
    return std::make_tuple(__builtin_bswap32(r.local_address), __builtin_bswap32(r.local_port),
                           __builtin_bswap32(r.remote_address), __builtin_bswap32(r.remote_port));
}
auto udp_key(const udp_row_owner_pid& r) {
    return std::make_tuple(__builtin_bswap32(r.local_address), __builtin_bswap32(r.local_port));
}

// The listener class keeps only listening rows and the connections class keeps every other row;
// the all class, the only other value get_extended_tcp_table lets through, keeps every row.
bool wanted_tcp_row(std::int32_t table_class, const tcp_row_owner_pid& row) {
    if (table_class == tcp_table_owner_pid_listener) return row.state == tcp_state_listen;
    if (table_class == tcp_table_owner_pid_connections) return row.state != tcp_state_listen;
    return true;
}

// Follows the size-query protocol: a null buffer, or one smaller than needed, only gets a size
// back along with insufficient_buffer. Example: 10 TCP rows need 4 + 24*10 = 244 bytes, and the
// size reported is 244 + 24*(16 + 10/8) = 652.
template <typename Row>
std::uint32_t fill_table(const std::vector<Row>& rows, void* table, std::uint32_t* size) {
    const std::size_t needed = 4 + sizeof(Row) * rows.size();
    if (table == nullptr || *size < needed) {
        // Room for a few more rows, so that a table that grows a little between the
        // asking call and the filling call still fits.
        *size = static_cast<std::uint32_t>(needed + sizeof(Row) * (16 + rows.size() / 8));
        return table_result::insufficient_buffer;
    }
    const auto count = static_cast<std::uint32_t>(rows.size());
    // The count goes in as raw bytes ahead of the rows, because table is untyped memory.
    std::memcpy(table, &count, 4);
    if (!rows.empty()) std::memcpy(static_cast<char*>(table) + 4, rows.data(), sizeof(Row) * rows.size());
    *size = static_cast<std::uint32_t>(needed);
    return table_result::no_error;
}

template <typename Row>
std::uint32_t allocate_table(const std::vector<Row>& rows, void** table, heap_handle heap) {
    // Only the marker heap is accepted, because heap_free later releases the block with free. The
    // block is sized exactly, so fill_table is sure to fit its rows and fill it.
    if (heap != get_process_heap()) return table_result::invalid_parameter;
    const std::size_t bytes = 4 + sizeof(Row) * rows.size();
    void* memory = std::malloc(bytes);
    if (memory == nullptr) return table_result::not_enough_memory;
    std::uint32_t size = static_cast<std::uint32_t>(bytes);
    fill_table(rows, memory, &size);
    *table = memory;
    return table_result::no_error;
}

// Its address serves as the one process heap handle; its value is never read.
char process_heap_marker;

}  // namespace

bool read_tcp_rows(std::vector<tcp_row_owner_pid>& rows) {
    // Per-thread buffer reused across reads; rows is overwritten, not appended to.
    thread_local std::vector<parsed_socket> sockets;
    if (!parse_proc_net("/proc/net/tcp", sockets)) return false;
    const auto pids = owners_of(sockets);
    rows.resize(sockets.size());
    for (std::size_t i = 0; i < sockets.size(); ++i) {
        const auto& s = sockets[i];
        rows[i] = {s.state, s.local_address, s.local_port, s.remote_address, s.remote_port, pids[i]};
    }
    // Sorts into the header's byte-string order, whatever order the listing used.
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return tcp_key(a) < tcp_key(b); });
    return true;
}

bool read_udp_rows(std::vector<udp_row_owner_pid>& rows) {
    thread_local std::vector<parsed_socket> sockets;
    // Parsed like the TCP listing; the remote endpoint and the state are read but not put in the
    // rows.
    if (!parse_proc_net("/proc/net/udp", sockets)) return false;
    const auto pids = owners_of(sockets);
    rows.resize(sockets.size());
    for (std::size_t i = 0; i < sockets.size(); ++i)
        rows[i] = {sockets[i].local_address, sockets[i].local_port, pids[i]};
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return udp_key(a) < udp_key(b); });
    return true;
}

heap_handle get_process_heap() { return &process_heap_marker; }

// Accepts only handles from get_process_heap and ignores flags; the memory goes to free, matching
// the malloc in allocate_table.
bool heap_free(heap_handle heap, std::uint32_t, void* memory) {
    if (heap != get_process_heap()) return false;
    std::free(memory);
    return true;
}

std::uint32_t get_extended_tcp_table(void* table, std::uint32_t* size, std::int32_t, std::uint32_t family,
                                     std::int32_t table_class, std::uint32_t) {
    // The order and reserved arguments are ignored because rows are always sorted; the family must
    // be af_inet and the class one of the three owner-pid classes from listener to all.
    if (size == nullptr || family != af_inet || table_class < tcp_table_owner_pid_listener ||
        table_class > tcp_table_owner_pid_all)
        return table_result::invalid_parameter;
    std::vector<tcp_row_owner_pid> rows;
    // Any failed read of the listing is reported as not_enough_memory.
    if (!read_tcp_rows(rows)) return table_result::not_enough_memory;
    // Filtering after the sort leaves the remaining rows in order.
    std::erase_if(rows, [&](const auto& row) { return !wanted_tcp_row(table_class, row); });
    return fill_table(rows, table, size);
}

std::uint32_t get_extended_udp_table(void* table, std::uint32_t* size, std::int32_t, std::uint32_t family,
                                     std::int32_t table_class, std::uint32_t) {
    if (size == nullptr || family != af_inet || table_class != udp_table_owner_pid) return table_result::invalid_parameter;
    std::vector<udp_row_owner_pid> rows;
    if (!read_udp_rows(rows)) return table_result::not_enough_memory;
    return fill_table(rows, table, size);
}

// Sorting is always done: the rows come in merge order whether or not the caller asks.
std::uint32_t allocate_and_get_tcp_ex_table(void** table, std::int32_t, heap_handle heap, std::uint32_t,
                                            std::uint32_t family) {
    if (table == nullptr || family != af_inet) return table_result::invalid_parameter;
    std::vector<tcp_row_owner_pid> rows;
    if (!read_tcp_rows(rows)) return table_result::not_enough_memory;
    return allocate_table(rows, table, heap);
}

std::uint32_t allocate_and_get_udp_ex_table(void** table, std::int32_t, heap_handle heap, std::uint32_t,
                                            std::uint32_t family) {
    if (table == nullptr || family != af_inet) return table_result::invalid_parameter;
    std::vector<udp_row_owner_pid> rows;
    if (!read_udp_rows(rows)) return table_result::not_enough_memory;
    return allocate_table(rows, table, heap);
}

}  // namespace platform
