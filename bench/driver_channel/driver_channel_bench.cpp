// Driver channel costs: one global_difference pass over large TCP tables fed through the
// iphlpapi seam (it must grow linearly), the real table read with 10,000 open sockets
// and a warm owner cache beside a plain read of /proc/net/tcp, and one device request
// round trip to the stand-in's socket server.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "control_library/driver_channel/connection_table.h"
#include "kvnetdispat/server/device_server.h"
#include "kvnetdispat_protocol.h"
#include "platform/device.h"
#include "platform/system_module.h"

namespace {

// Two versions of a sorted table that differ in every 100th row, so that each pass has
// additions and removals to report.
std::vector<platform::tcp_row_owner_pid> seam_tables[2];
// Flipped by seam_tcp before each read, so successive reads alternate between the two tables; the
// first read gets version 1, since 0 ^ 1 is 1.
int seam_turn = 0;

// Replaces the TCP table export: it builds a malloc'd block holding a 32-bit row count followed by
// the rows of the current version, returns it through `table`, and reports 0.
std::uint32_t seam_tcp(void** table, std::int32_t, platform::heap_handle, std::uint32_t, std::uint32_t) {
    const auto& rows = seam_tables[seam_turn ^= 1];
    // The count takes the first 4 bytes and the rows follow packed, exactly as the two memcpy
    // calls below lay them out.
    const std::size_t bytes = 4 + rows.size() * sizeof rows[0];
    auto* memory = static_cast<char*>(std::malloc(bytes));
    const auto count = static_cast<std::uint32_t>(rows.size());
    std::memcpy(memory, &count, 4);
    std::memcpy(memory + 4, rows.data(), rows.size() * sizeof rows[0]);
    *table = memory;
    return 0;
}

// Gives an empty UDP table, a 4-byte block whose count is zero, so a pass reads TCP rows only.
std::uint32_t seam_udp(void** table, std::int32_t, platform::heap_handle, std::uint32_t, std::uint32_t) {
    auto* memory = static_cast<char*>(std::malloc(4));
    std::memset(memory, 0, 4);
    *table = memory;
    return 0;
}

// Both versions get `rows` rows in the same order: the host address steps up once every 50,000
// rows and the port runs 1024 to 51023 within each host, so row 50,000 is host 0x0A000001, port
// 1024.
void fill_seam(std::size_t rows) {
    for (int version = 0; version < 2; ++version) {
        auto& table = seam_tables[version];
        table.clear();
        for (std::size_t i = 0; i < rows; ++i) {
            // Sorted by local address, then port.
            const std::uint32_t host = 0x0A000000u + static_cast<std::uint32_t>(i / 50000);
            const auto port = static_cast<std::uint16_t>(1024 + i % 50000);
            // Only rows where i is a multiple of 100 differ between versions, with remote port 443
            // in version 0 and 444 in version 1; with 10,000 rows that is 100 rows.
            const std::uint32_t remote_port = htons(static_cast<std::uint16_t>(443 + (i % 100 == 0 ? version : 0)));
            // Addresses and ports go in network byte order through htonl and htons; the last field
            // cycles through 1000 to 1299.
            table.push_back({5, htonl(host), htons(port), htonl(0xCB00710Au), remote_port, 1000 + static_cast<std::uint32_t>(i % 300)});
        }
    }
}

// Routes connection_table's calls to the two exports above by installing them under the iphlpapi
// module name. Because seam_tcp switches tables on every read, successive passes see the two
// versions in turn.
void global_difference_pass(benchmark::State& state) {
    fill_seam(static_cast<std::size_t>(state.range(0)));
    platform::install_module("iphlpapi.dll", {{"AllocateAndGetTcpExTableFromStack", reinterpret_cast<platform::entry_point>(&seam_tcp)},
                                              {"AllocateAndGetUdpExTableFromStack", reinterpret_cast<platform::entry_point>(&seam_udp)}});
    {
        kvnet::connection_table table;
        std::vector<kvnet::endpoint_item> added, removed;
        std::uint32_t rows = 0;
        // This first pass runs outside the timing, so every timed pass has an earlier table to
        // compare against.
        table.global_difference(added, removed, rows);
        for (auto _ : state) {
            table.global_difference(added, removed, rows);
            benchmark::DoNotOptimize(added.data());
        }
        state.counters["reported"] = static_cast<double>(added.size() + removed.size());
        // The row count, made an iteration-invariant rate and then inverted, becomes time per row:
        // 100,000 rows at 5 ms a pass gives 50 ns. It should stay flat from 10,000 to 100,000 rows
        // if the pass grows linearly.
        state.counters["ns_per_row"] = benchmark::Counter(static_cast<double>(state.range(0)),
                                                          benchmark::Counter::kIsIterationInvariantRate |
                                                              benchmark::Counter::kInvert);
    }
    // The inner scope has already destroyed the table before its exports are removed.
    platform::remove_installed_module("iphlpapi.dll");
}
BENCHMARK(global_difference_pass)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// 10,000 listening TCP sockets on loopback, opened once.
class open_sockets {
public:
    // The function-local static opens the sockets once, on first use by either benchmark, and both
    // share them; nothing closes them before the process exits.
    static open_sockets& get() {
        static open_sockets sockets;
        return sockets;
    }
    // True only if all 10,000 opened, because the first failure stops the loop early.
    bool ready() const { return fds_.size() == wanted; }

private:
    static constexpr std::size_t wanted = 10000;
    open_sockets() {
        // Soft and hard limits become 11,024 descriptors, 1,024 above the sockets. The result is
        // not checked: if the call fails, socket() fails at the old limit and ready() stays false.
        rlimit limit{wanted + 1024, wanted + 1024};
        ::setrlimit(RLIMIT_NOFILE, &limit);
        for (std::size_t i = 0; i < wanted; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            // Port 0 from zero-initialisation lets the kernel pick a free port for each socket, so
            // each one shows up as its own listening row.
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            // On any failed step the descriptor is closed and opening stops.
            if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0) {
                if (fd >= 0) ::close(fd);
                break;
            }
            fds_.push_back(fd);
        }
    }
    std::vector<int> fds_;
};

// Skips rather than measuring a smaller table. The rows counter also counts any other TCP sockets
// in the namespace.
void read_tcp_table_10k_sockets(benchmark::State& state) {
    if (!open_sockets::get().ready()) {
        state.SkipWithError("could not open 10,000 sockets (run as root in a namespace with lo up)");
        return;
    }
    kvnet::connection_table table;
    std::vector<kvnet::tcp_row> rows;
    table.read_tcp(rows);  // warms the owner cache
    for (auto _ : state) {
        table.read_tcp(rows);
        benchmark::DoNotOptimize(rows.data());
    }
    state.counters["rows"] = static_cast<double>(rows.size());
}
BENCHMARK(read_tcp_table_10k_sockets)->Unit(benchmark::kMillisecond);

// This is a baseline that only reads the kernel's text for the same sockets, with no parsing, to
// set beside read_tcp.
void plain_read_proc_net_tcp_10k_sockets(benchmark::State& state) {
    if (!open_sockets::get().ready()) {
        state.SkipWithError("could not open 10,000 sockets");
        return;
    }
    // The buffer is 4 MiB (4 << 20 = 4,194,304 bytes). Once it fills, the remaining size is zero,
    // read returns 0 and the loop ends, so longer output is cut off.
    std::vector<char> buffer(4 << 20);
    std::size_t total = 0;
    for (auto _ : state) {
        const int fd = ::open("/proc/net/tcp", O_RDONLY | O_CLOEXEC);
        total = 0;
        // The loop reads until end of file or an error. If open failed, read on -1 fails at once
        // and total stays 0.
        for (ssize_t got; (got = ::read(fd, buffer.data() + total, buffer.size() - total)) > 0;) total += static_cast<std::size_t>(got);
        ::close(fd);
        benchmark::DoNotOptimize(buffer.data());
    }
    state.counters["bytes"] = static_cast<double>(total);
}
BENCHMARK(plain_read_proc_net_tcp_10k_sockets)->Unit(benchmark::kMillisecond);

void device_request_round_trip(benchmark::State& state) {
    if (::geteuid() != 0) {
        state.SkipWithError("the device socket is root-owned: run as root");
        return;
    }
    // The directory is named after the process id, so separate runs do not share it.
    const auto dir = std::filesystem::temp_directory_path() / ("tidegate-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    ::setenv("TIDEGATE_DEVICE_DIR", dir.c_str(), 1);
    {
        kvnetdispat::driver_state driver;
        kvnetdispat::device_server server(driver, dir.string(), 0);
        // The eventfd is the way to stop the serving thread. It always takes slot 0, so its events
        // are checked before the server's descriptors are dispatched.
        const int stop = ::eventfd(0, EFD_CLOEXEC);
        std::thread serving([&] {
            std::vector<pollfd> fds;
            for (;;) {
                fds.clear();
                fds.push_back({stop, POLLIN, 0});
                server.collect(fds);
                ::poll(fds.data(), fds.size(), -1);
                if (fds[0].revents) return;
                server.dispatch(fds);
            }
        });
        const auto device = platform::create_device_file(kvnetdispat::device_name);
        std::uint32_t returned = 0;
        // Statistics are started once, before the timed loop, so each timed request is only the
        // query.
        platform::device_io_control(device, kvnetdispat::ctl_start_statistics, nullptr, 0, nullptr, 0, returned);
        const kvnetdispat::statistics_query query{kvnetdispat::kind_total_received, {}, 0};
        std::uint64_t value = 0;
        for (auto _ : state) {
            platform::device_io_control(device, kvnetdispat::ctl_query_statistics, &query, sizeof query, &value,
                                        sizeof value, returned);
            benchmark::DoNotOptimize(value);
        }
        // The device is closed first, then the thread is woken through the eventfd and joined.
        // Only after that do the server and driver state leave scope.
        platform::close_device(device);
        const std::uint64_t one = 1;
        // An eventfd accepts only 8-byte writes; adding 1 to its counter makes it readable and
        // ends the poll.
        [[maybe_unused]] auto written = ::write(stop, &one, sizeof one);
        serving.join();
        ::close(stop);
    }
    // The directory is removed after the server's scope has ended.
    std::filesystem::remove_all(dir);
}
BENCHMARK(device_request_round_trip)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
