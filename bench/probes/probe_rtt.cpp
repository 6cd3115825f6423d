// Round trips the probes report to r3 in the idle test bed, beside `ping` on the same
// path in the same run. Run as root inside `unshare -n`:
//   unshare -n bash -c 'ip link set lo up; build/<dir>/bench/probes/bench_probe_rtt [samples]'
#include <arpa/inet.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "control_library/bandwidth_shaping/ping_thread.h"
#include "control_library/bandwidth_shaping/tcp_connect_thread.h"
#include "control_library/route_discovery/icmp_echo_loader.h"
#include "netbed.h"

namespace {

// Waits for a set number of results from any probe's handler type. It keeps only report_result
// reports with flag 0, up to `wanted`, but every report wakes the waiter to recheck.
template <typename Handler>
class collector : public Handler {
public:
    explicit collector(std::size_t wanted) : wanted_(wanted) {}
    void on_status(std::uint8_t kind, std::uint16_t flag, std::uint32_t value) override {
        std::lock_guard guard(lock_);
        if (kind == kvnet::report_result && flag == 0 && values_.size() < wanted_) values_.push_back(value);
        done_.notify_all();
    }
    std::uint32_t probe_interval() override { return 100; }
    std::vector<std::uint32_t> wait() {
        std::unique_lock guard(lock_);
        // Gives up after 60 s and returns a copy of whatever arrived, which may be fewer than
        // wanted.
        done_.wait_for(guard, std::chrono::seconds(60), [&] { return values_.size() >= wanted_; });
        return values_;
    }

private:
    std::size_t wanted_;
    std::mutex lock_;
    std::condition_variable done_;
    std::vector<std::uint32_t> values_;
};

// Sorts its own copy. For an even count the median is the upper middle: n = 20 takes index 10.
void print(const char* what, std::vector<std::uint32_t> values) {
    if (values.empty()) return (void)std::printf("%-28s no results\n", what);
    std::sort(values.begin(), values.end());
    double sum = 0;
    for (auto v : values) sum += v;
    std::printf("%-28s n %zu  min %u ms  median %u ms  mean %.2f ms  max %u ms\n", what, values.size(), values.front(),
                values[values.size() / 2], sum / values.size(), values.back());
}

}  // namespace

int main(int argc, char** argv) {
    // stoul throws on text that is not a number.
    const std::size_t samples = argc > 1 ? std::stoul(argv[1]) : 20;
    if (auto reason = netbed::unavailable_reason(); !reason.empty()) {
        std::fprintf(stderr, "bench_probe_rtt: %s\n", reason.c_str());
        return 1;
    }
    const std::uint32_t r3 = ::inet_addr("198.51.100.1");
    netbed::test_bed bed;
    netbed::scoped_namespace host(bed.ns("host"));

    // ICMP echo is loaded only around the ping probe. raw_mode reports which path the probe
    // actually took.
    kvnet::load_icmp_echo();
    {
        collector<kvnet::ping_status_handler> handler(samples);
        kvnet::ping_thread probe(&handler, r3, false);
        probe.start();
        probe.wake();
        const auto values = handler.wait();
        probe.stop();
        print(probe.raw_mode() ? "ping_thread (raw mode)" : "ping_thread (library mode)", values);
    }
    kvnet::unload_icmp_echo();
    {
        // The TCP probe is held to at most 5 results, whatever the sample count.
        collector<kvnet::tcp_connect_status_handler> handler(std::min<std::size_t>(samples, 5));
        kvnet::tcp_connect_thread probe;
        probe.set_target(r3);
        probe.set_handler(&handler);
        probe.start();
        const auto values = handler.wait();
        probe.stop();
        print("tcp_connect_thread (RST)", values);
    }
    // ping sends the same count at 0.1 s spacing; only its summary line starting at "rtt" is
    // printed.
    const std::string ping =
        bed.output("host", {"ping", "-n", "-q", "-c", std::to_string(samples), "-i", "0.1", "198.51.100.1"});
    const auto rtt = ping.find("rtt");
    std::printf("%-28s %s\n", "ping 198.51.100.1",
                rtt == std::string::npos ? "no answer" : ping.substr(rtt, ping.find('\n', rtt) - rtt).c_str());
}
