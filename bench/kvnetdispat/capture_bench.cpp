// Capture cost of kvnetdispat beside nethogs, measuring the same traffic in the same run:
// UDP datagrams at a steady packet rate (default 100,000 per second) from the test bed's
// host to a sink on r1, across the host's one veth link. Reports each tool's CPU seconds
// per million packets, their ratio, and the capture drops kvnetdispat's pcap handle saw.
// Run as root inside a namespace of its own:
//   unshare -n sh -c 'ip link set lo up; build/default/bench/kvnetdispat/capture_bench [pps] [seconds]'
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kvnet_manager.h"
#include "netbed.h"

namespace {

namespace fs = std::filesystem;
using steady = std::chrono::steady_clock;

// The child sends both stdout and stderr into `output` (created or truncated, mode 0644) and runs
// argv[0] through a PATH search. If exec fails it leaves with _exit(127). The parent gets the
// child's pid.
pid_t spawn(const std::vector<std::string>& argv, const std::string& output) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(out, STDERR_FILENO);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    return pid;
}

// After SIGTERM the child is reaped, so it does not remain as a zombie.
void stop(pid_t pid) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
}

// The command name in parentheses may itself contain spaces or ')', so parsing starts two
// characters after the last ')', at the state field. After skipping 11 fields, utime and stime are
// read in clock ticks: 250 + 50 ticks at 100 ticks/s is 3.0 s. An unreadable file gives 0.
double cpu_seconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
    double user = 0, system = 0;
    fields >> user >> system;
    return (user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Returns the whole file, or an empty string if it cannot be opened.
std::string text_of(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Sends `pps` datagrams a second for `seconds`, in batches paced by the clock.
std::uint64_t blast(int fd, int pps, int seconds) {
    // Each sendmmsg offers up to 50 datagrams, and all of them point at the same 64-byte payload.
    constexpr int batch = 50;
    std::vector<char> payload(64, 'b');
    std::vector<mmsghdr> messages(batch);
    std::vector<iovec> parts(batch);
    for (int i = 0; i < batch; ++i) {
        parts[i] = {payload.data(), payload.size()};
        // The headers carry no destination, so fd must already be connected, as main does.
        messages[i].msg_hdr = {};
        messages[i].msg_hdr.msg_iov = &parts[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    std::uint64_t sent = 0;
    const auto start = steady::now();
    const auto end = start + std::chrono::seconds(seconds);
    for (;;) {
        const auto now = steady::now();
        if (now >= end) break;
        const double elapsed = std::chrono::duration<double>(now - start).count();
        // A batch goes out only when sent + 50 is at most the count due by now. At 100,000 pps and
        // 0.01 s, 1,000 are due, so 20 batches go back to back to catch up; otherwise the loop
        // sleeps 200 µs.
        const auto due = static_cast<std::uint64_t>(elapsed * pps);
        if (sent + batch > due) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            continue;
        }
        const int done = ::sendmmsg(fd, messages.data(), batch, 0);
        // A partial send counts only the datagrams that went. A failed call counts none and is
        // tried again on the next round.
        if (done > 0) sent += static_cast<std::uint64_t>(done);
    }
    return sent;
}

}  // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for text that is not a number.
    const int pps = argc > 1 ? std::atoi(argv[1]) : 100000;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
    const std::string why = netbed::unavailable_reason();
    if (!why.empty()) {
        std::fprintf(stderr, "capture_bench: %s\n", why.c_str());
        return 1;
    }
    const fs::path dir = fs::temp_directory_path() / ("tidegate-capture-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    netbed::test_bed bed;
    const std::string host = bed.ns("host");
    // The host's link towards r1 is its one non-loopback interface.
    const std::string links = bed.output("host", {"ip", "-o", "link", "show"});
    std::string device;
    std::istringstream lines(links);
    // Each line reads like "2: eth0@if5: <...>", where the name ends at '@' or ':'. The last
    // non-loopback name wins; if there is none, device stays empty.
    for (std::string line; std::getline(lines, line);) {
        const auto colon = line.find(": ");
        const auto name_end = line.find_first_of("@:", colon + 2);
        const std::string name = line.substr(colon + 2, name_end - colon - 2);
        if (name != "lo") device = name;
    }

    // The sink listens on port 5001 in r1. The daemon and nethogs both run in the host namespace,
    // and each one's output goes to its own log.
    const pid_t sink = spawn(netbed::in_namespace(bed.ns("r1"), {TRAFFIC_PEER_PATH, "serve", "5001"}), (dir / "sink.log").string());
    const pid_t daemon = spawn(netbed::in_namespace(host, {KVNETDISPAT_PATH, "--device-dir", dir.string()}), (dir / "daemon.log").string());
    const pid_t nethogs = spawn(netbed::in_namespace(host, {"nethogs", "-t", "-C", "-d", "1", device}), (dir / "nethogs.log").string());
    // Waits up to 500 × 10 ms = 5 s for the daemon to create its entry in the directory. It goes
    // on after a timeout, and start_driver then reports any failure.
    for (int i = 0; i < 500 && !fs::exists(dir / "KVNetDispat"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));

    // From here on, this thread works in the host namespace, so the datagram socket and the driver
    // calls belong to the host.
    netbed::scoped_namespace in_host(host);
    ::setenv("TIDEGATE_DEVICE_DIR", dir.c_str(), 1);
    if (start_driver() != 0) {
        std::fprintf(stderr, "capture_bench: start_driver failed (%d)\n%s", get_last_error(), text_of(dir / "daemon.log").c_str());
        return 1;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in r1{};
    r1.sin_family = AF_INET;
    r1.sin_port = htons(5001);
    inet_pton(AF_INET, "192.168.1.1", &r1.sin_addr);
    ::connect(fd, reinterpret_cast<sockaddr*>(&r1), sizeof r1);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // registered, tools settled

    // CPU and byte baselines are taken right before sending, so setup and settling time are left
    // out.
    const double daemon_before = cpu_seconds(daemon), nethogs_before = cpu_seconds(nethogs);
    const std::uint64_t counted_before = get_sended_bytes_by_process(static_cast<std::uint32_t>(::getpid()));
    const auto started = steady::now();
    const std::uint64_t sent = blast(fd, pps, seconds);
    const double elapsed = std::chrono::duration<double>(steady::now() - started).count();
    // The 500 ms pause lets both tools account for the last packets before the second CPU reading.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double daemon_cpu = cpu_seconds(daemon) - daemon_before, nethogs_cpu = cpu_seconds(nethogs) - nethogs_before;
    const std::uint64_t counted = get_sended_bytes_by_process(static_cast<std::uint32_t>(::getpid())) - counted_before;

    stop_driver();
    stop(nethogs);
    stop(daemon);
    stop(sink);
    const std::string daemon_log = text_of(dir / "daemon.log");
    const double millions = static_cast<double>(sent) / 1e6;
    std::printf("device %s, %llu datagrams of 64 bytes in %.2f s (%.0f packets/s)\n", device.c_str(),
                static_cast<unsigned long long>(sent), elapsed, static_cast<double>(sent) / elapsed);
    std::printf("kvnetdispat: %.3f CPU s, %.3f CPU s per million packets; attributed %llu bytes (expected %llu)\n",
                daemon_cpu, daemon_cpu / millions, static_cast<unsigned long long>(counted),
                static_cast<unsigned long long>(sent * 92));
    std::printf("nethogs:     %.3f CPU s, %.3f CPU s per million packets\n", nethogs_cpu, nethogs_cpu / millions);
    // Above 1 means nethogs used more CPU. The ratio prints 0 when the daemon used none.
    std::printf("CPU ratio nethogs / kvnetdispat: %.2f\n", daemon_cpu > 0 ? nethogs_cpu / daemon_cpu : 0.0);
    const auto line = daemon_log.find("captured");
    // Prints the daemon log from its first "captured" to the end.
    std::printf("kvnetdispat capture statistics: %s", line == std::string::npos ? "(none)\n" : daemon_log.substr(line).c_str());
    fs::remove_all(dir);
    return 0;
}
