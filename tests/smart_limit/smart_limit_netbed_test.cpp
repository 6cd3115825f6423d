// Smart limiting end to end in the test bed: the real kvnetdispat in the host, the route
// from the library's own trace, a stand-in client process named "Korvane5.exe", and the
// probes against the real first public hop r3. What the controller decides is read back
// from the daemon's flow table through its root-only diagnostic request.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "kvnet_manager.h"
#include "kvnetdispat_protocol.h"
#include "netbed.h"
#include "platform/device.h"

namespace {

namespace fs = std::filesystem;

struct daemon_flow {
    std::uint32_t id;
    std::uint8_t direction;
    std::uint8_t mask_kind;
    std::uint32_t rate, interval;
    std::uint32_t tcp_count, tcp_interval, udp_count, udp_interval;
    std::uint32_t drop_probability;
    std::set<std::uint32_t> process_ids;
    std::set<std::uint16_t> ports;  // host order
};

template <typename T>
T take(const std::vector<std::uint8_t>& bytes, std::size_t& offset) {
    T value{};
    if (offset + sizeof(T) <= bytes.size()) std::memcpy(&value, bytes.data() + offset, sizeof(T));
    offset += sizeof(T);
    return value;
}

// The daemon's flows, as its diagnostic request lists them.
std::vector<daemon_flow> daemon_flows(platform::device_handle device) {
    std::vector<std::uint8_t> reply(64 * 1024);
    std::uint32_t returned = 0;
    if (!platform::device_io_control(device, kvnetdispat::ctl_query_flows, nullptr, 0, reply.data(),
                                     static_cast<std::uint32_t>(reply.size()), returned))
        return {};
    reply.resize(returned);
    std::size_t at = 0;
    std::vector<daemon_flow> flows(take<std::uint32_t>(reply, at));
    for (auto& flow : flows) {
        flow.id = take<std::uint32_t>(reply, at);
        flow.direction = take<std::uint8_t>(reply, at);
        flow.mask_kind = take<std::uint8_t>(reply, at);
        flow.rate = take<std::uint32_t>(reply, at);
        flow.interval = take<std::uint32_t>(reply, at);
        flow.tcp_count = take<std::uint32_t>(reply, at);
        flow.tcp_interval = take<std::uint32_t>(reply, at);
        flow.udp_count = take<std::uint32_t>(reply, at);
        flow.udp_interval = take<std::uint32_t>(reply, at);
        flow.drop_probability = take<std::uint32_t>(reply, at);
        const auto entries = take<std::uint32_t>(reply, at);
        for (std::uint32_t i = 0; i < entries; ++i) {
            if (flow.mask_kind == 0) {
                flow.process_ids.insert(take<std::uint32_t>(reply, at));
            } else {
                at += 4;  // address
                const auto port = take<std::uint16_t>(reply, at);
                flow.ports.insert(static_cast<std::uint16_t>(port >> 8 | port << 8));
                at += 3;  // second port, protocol
            }
        }
    }
    return flows;
}

bool eventually(const std::function<bool()>& condition, int seconds) {
    for (int i = 0; i < seconds * 20; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return condition();
}

TEST(smart_limit_netbed, flows_follow_the_client_and_carry_the_controllers_decisions) {
    const std::string why = netbed::unavailable_reason();
    if (!why.empty()) GTEST_SKIP() << why;
    netbed::test_bed bed;
    const fs::path dir = fs::temp_directory_path() / ("tidegate-smart-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    fs::copy_file(FAKE_KORVANE_PATH, dir / "Korvane5.exe", fs::copy_options::overwrite_existing);

    netbed::child_process daemon(bed, "host", {KVNETDISPAT_PATH, "--device-dir", dir.string()});
    ASSERT_TRUE(eventually([&] { return fs::exists(dir / "KVNetDispat"); }, 10));
    netbed::scoped_namespace in_host(bed.ns("host"));
    ::setenv("TIDEGATE_DEVICE_DIR", dir.c_str(), 1);
    ASSERT_EQ(start_driver(), 0) << get_last_error();
    const platform::device_handle inspector = platform::create_device_file("\\\\.\\KVNetDispat");
    ASSERT_NE(inspector, platform::invalid_device_handle);

    netbed::child_process client(bed, "host", {(dir / "Korvane5.exe").string(), "16000", "16001", "15999", "tcp:16002"});
    const std::string ready = client.read_line(5000);
    ASSERT_EQ(ready.rfind("ready ", 0), 0u) << ready;
    const auto client_pid = static_cast<std::uint32_t>(std::stoul(ready.substr(6)));

    // The route as the GUI finds it: the local trace's pair for the first public hop.
    ASSERT_EQ(start_trace_route(0), 0);
    std::uint32_t target = 0, hop = 0;
    ASSERT_TRUE(eventually([&] { return query_route_ip(&target, &hop) == 0; }, 20));
    stop_trace_route();
    ASSERT_EQ(target, 0x016433C6u) << "198.51.100.1 in network order";
    ASSERT_EQ(hop, 3u);

    set_korvane_listen_port(16001, 0, 0);
    ASSERT_EQ(start_intelligent_spd_limit(target, hop, 1), 0);

    // The three flows appear with the client's process and its UDP ports.
    std::vector<daemon_flow> flows;
    ASSERT_TRUE(eventually([&] { return (flows = daemon_flows(inspector)).size() == 3; }, 15)) << flows.size();
    const daemon_flow *send = nullptr, *recv = nullptr, *udp_send = nullptr;
    for (const auto& f : flows) (f.mask_kind == 1 ? udp_send : f.direction == 0 ? send : recv) = &f;
    ASSERT_TRUE(send && recv && udp_send);
    EXPECT_EQ(send->process_ids, std::set<std::uint32_t>{client_pid});
    EXPECT_EQ(recv->process_ids, std::set<std::uint32_t>{client_pid});
    EXPECT_TRUE(udp_send->ports.count(16000));
    EXPECT_FALSE(udp_send->ports.count(16001)) << "the first client port";
    EXPECT_FALSE(udp_send->ports.count(15999));

    // Latency results become flow speeds and a drop value; the TCP probe's results (r3
    // answers with a reset) and the UDP probe's (r3's time exceeded) become section limits.
    const auto decided = [&] {
        flows = daemon_flows(inspector);
        if (flows.size() != 3) return false;
        for (const auto& f : flows) {
            if (f.mask_kind == 1 && !(f.udp_count == 2 && f.udp_interval == 100)) return false;
            if (f.mask_kind == 0 && f.direction == 0 &&
                !(f.tcp_count == 1 && f.tcp_interval == 50 && f.udp_count == 5 && f.udp_interval == 100))
                return false;
            if (f.interval != 100 || f.rate == 0xFFFFFFFFu) return false;
            if (f.drop_probability == 0xFFFFFFFFu) return false;
        }
        return true;
    };
    EXPECT_TRUE(eventually(decided, 20));
    int status = -1;
    get_current_tcp_status(&status);
    EXPECT_GE(status, 1) << "the client's listening socket at least";
    get_current_ping_status(&status);
    EXPECT_LE(status, 100);

    EXPECT_EQ(stop_intelligent_spd_limit(), 0);
    EXPECT_TRUE(daemon_flows(inspector).empty()) << "stopping releases every flow";
    platform::close_device(inspector);
    EXPECT_EQ(stop_driver(), 0);
}

}  // namespace
