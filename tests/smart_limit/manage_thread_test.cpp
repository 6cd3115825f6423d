// The management thread with real client processes (copies of a small program under
// the client's executable names) and a recording driver device. The controller probes
// only loopback addresses and runs without the UDP probe, so nothing leaves the machine.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "control_library/driver_channel/manage_thread.h"
#include "kvnet_manager.h"
#include "tests/support/isolated_namespace.h"
#include "recording_device.h"

namespace {

namespace fs = std::filesystem;
using test::recorded_request;
using test::scripted_reply;

// Control codes of the requests this file checks in the device's recording.
constexpr std::uint32_t code_create_flow = 0x12CCA4;
constexpr std::uint32_t code_destroy_flow = 0x12CCC0;
constexpr std::uint32_t code_insert_mask = 0x12CCD4;
constexpr std::uint32_t code_remove_mask = 0x12CCD8;
constexpr std::uint32_t loopback_target = 0x0900007F;  // 127.0.0.9

// Reads a host-order 32-bit value; the offset plus 4 must lie within bytes.
std::uint32_t u32_at(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
    std::uint32_t value = 0;
    std::memcpy(&value, bytes.data() + offset, 4);
    return value;
}

// A running copy of the stand-in client under a given executable name.
class client_process {
public:
    // Copies the FAKE_KORVANE_PATH program under the wanted name, once per directory, and starts
    // it with the given ports as arguments. The program binds those ports before printing its
    // ready line.
    client_process(const fs::path& dir, const std::string& name, std::vector<std::string> udp_ports = {}) {
        const fs::path exe = dir / name;
        if (!fs::exists(exe)) fs::copy_file(FAKE_KORVANE_PATH, exe);
        int ready[2];
        if (::pipe(ready) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive a test that died
            ::dup2(ready[1], STDOUT_FILENO);
            std::vector<char*> argv{const_cast<char*>(exe.c_str())};
            for (auto& port : udp_ports) argv.push_back(port.data());
            argv.push_back(nullptr);
            ::execv(exe.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(ready[1]);
        char line[16] = {};
        [[maybe_unused]] auto got = ::read(ready[0], line, sizeof line - 1);  // "ready": sockets are bound
        ::close(ready[0]);
    }
    // Killing on destruction removes the process and its sockets when the object leaves scope.
    ~client_process() { kill(); }
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }

private:
    pid_t pid_ = -1;
};

class management : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir);
        device.script([this](const recorded_request& r) {
            // Flow ids come back as one low byte counting from 21, so the send, receive and UDP
            // send flows get 21, 22 and 23.
            if (r.code == code_create_flow) return scripted_reply{0, {static_cast<std::uint8_t>(next_flow_id++), 0, 0, 0}};
            return test::recording_device::willing_reply(r);
        });
        ASSERT_TRUE(kvnet::the_driver_interface().start_driver());
        kvnet::the_driver_interface().stop();  // keep the endpoint loop's requests out of the recording
    }
    void TearDown() override {
        stop_intelligent_spd_limit();
        // Tests that drive passes by hand never ran the loop, whose end releases the
        // client; one empty run leaves the process-wide object as a new start finds it.
        manager.start();
        manager.stop();
        kvnet::the_driver_interface().stop_driver();
        fs::remove_all(dir);
    }

    std::vector<recorded_request> requests_of(std::uint32_t code) const {
        std::vector<recorded_request> out;
        for (auto& r : device.requests())
            if (r.code == code) out.push_back(r);
        return out;
    }

    // The process id in a process flow's create record, or the UDP ports of a pattern flow.
    static std::set<std::uint16_t> pattern_ports(const recorded_request& create) {
        // The count sits at offset 16, and 9-byte items follow from offset 20, each with its port
        // in bytes 4 and 5.
        std::set<std::uint16_t> ports;
        const std::uint32_t count = u32_at(create.input, 16);
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint8_t* item = create.input.data() + 20 + 9 * i;
            ports.insert(static_cast<std::uint16_t>(item[4] << 8 | item[5]));  // network order on the wire
        }
        return ports;
    }

    // Polls every 10 ms for up to 20 s. It does not fail by itself; the caller asserts the count
    // afterwards.
    void wait_for_creates(std::size_t count) const {
        const auto started = std::chrono::steady_clock::now();
        while (requests_of(code_create_flow).size() < count &&
               std::chrono::steady_clock::now() - started < std::chrono::seconds(20))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    // The process id keeps one test run's directory apart from another running at the same time.
    fs::path dir = fs::temp_directory_path() / ("tidegate-manage-" + std::to_string(::getpid()));
    test::recording_device device;
    // Counts the ids handed to create requests; only the scripted answer writes it.
    int next_flow_id = 21;
    kvnet::manage_thread& manager = kvnet::the_manage_thread();
};

TEST_F(management, control_getters_give_their_defaults_with_and_without_a_controller) {
    // Argument 1 asks for the default and 0 for the current value. With no controller the current
    // value is 0 and setters return -1.
    EXPECT_EQ(get_control_ping_deadline(1), 300);
    EXPECT_EQ(get_control_tcp_connections_max_num(1), -1);
    EXPECT_EQ(get_control_udp_sections_max_num(1), -1);
    EXPECT_EQ(get_control_ping_deadline(0), 0);
    EXPECT_EQ(set_control_ping_deadline(500), -1);
    EXPECT_EQ(set_control_tcp_connections_max_num(10), -1);
    int status = -5;
    EXPECT_EQ(get_current_ping_status(&status), 0);
    EXPECT_EQ(status, 0);

    ASSERT_EQ(start_intelligent_spd_limit(loopback_target, 1, 0), 0);
    EXPECT_EQ(start_intelligent_spd_limit(loopback_target, 1, 0), -1) << "already running";
    EXPECT_EQ(get_control_ping_deadline(0), 300);
    EXPECT_EQ(set_control_ping_deadline(500), 0);
    EXPECT_EQ(get_control_ping_deadline(0), 500);
    EXPECT_EQ(get_control_ping_deadline(1), 300);
    EXPECT_EQ(set_control_tcp_connections_max_num(120), 0);
    EXPECT_EQ(get_control_tcp_connections_max_num(0), 120);
    EXPECT_EQ(get_control_tcp_connections_max_num(1), -1);
    EXPECT_EQ(get_control_udp_sections_max_num(0), -1) << "unset maximum";
    EXPECT_EQ(stop_intelligent_spd_limit(), 0);
    EXPECT_FALSE(manager.has_controller());
    EXPECT_EQ(get_control_ping_deadline(0), 0);
}

TEST_F(management, flows_follow_korvane5_then_the_service_and_skip_low_and_first_ports) {
    client_process service(dir, "KorvaneService.exe");
    client_process client(dir, "Korvane5.exe", {"15999", "16000", "16001"});
    // The first client port is 16001, which the UDP send flow must leave out.
    set_korvane_listen_port(16001, 16002, 16003);
    manager.setup(loopback_target, 1, 0);

    // One pass finds the client processes, picks one and creates its three flows.
    manager.pass();
    ASSERT_EQ(manager.client_pid(), client.pid()) << "Korvane5.exe sorts first";
    auto creates = requests_of(code_create_flow);
    ASSERT_EQ(creates.size(), 3u);
    // send: direction 0, mask kind 0, fourth byte 1, interval 100, third 1000, the one pid
    EXPECT_EQ(creates[0].input[0], 0);
    EXPECT_EQ(creates[0].input[2], 0);
    EXPECT_EQ(creates[0].input[3], 1);
    EXPECT_EQ(u32_at(creates[0].input, 8), 100u);
    EXPECT_EQ(u32_at(creates[0].input, 16), 1u);
    EXPECT_EQ(u32_at(creates[0].input, 20), client.pid());
    // receive: direction 1, fourth byte 0, interval 1000
    EXPECT_EQ(creates[1].input[0], 1);
    EXPECT_EQ(creates[1].input[3], 0);
    EXPECT_EQ(u32_at(creates[1].input, 8), 1000u);
    EXPECT_EQ(u32_at(creates[1].input, 20), client.pid());
    // UDP send: mask kind 1, third value 20000; 15999 and the first client port stay out
    EXPECT_EQ(creates[2].input[2], 1);
    EXPECT_EQ(u32_at(creates[2].input, 12), 20000u);
    const auto ports = pattern_ports(creates[2]);
    EXPECT_TRUE(ports.count(16000));
    EXPECT_FALSE(ports.count(15999));
    EXPECT_FALSE(ports.count(16001));
    EXPECT_EQ(manager.flow_id(0), 21);
    EXPECT_EQ(manager.flow_id(2), 23);

    device.clear();
    // Kept before kill, which sets the stored id to -1.
    const std::uint32_t client_pid = client.pid();
    client.kill();
    manager.pass();
    EXPECT_EQ(manager.client_pid(), service.pid());
    const auto inserts = requests_of(code_insert_mask), removes = requests_of(code_remove_mask);
    // The two process flows move to the service: each gets the new pid inserted and the old one
    // removed, rather than being built again.
    ASSERT_EQ(inserts.size(), 2u);
    ASSERT_EQ(removes.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(u32_at(inserts[i].input, 0), static_cast<std::uint32_t>(21 + i));
        EXPECT_EQ(u32_at(inserts[i].input, 5), service.pid());
        EXPECT_EQ(u32_at(removes[i].input, 5), client_pid);
    }
    EXPECT_EQ(requests_of(code_destroy_flow).size(), 1u) << "the UDP flow is built anew";
    EXPECT_EQ(requests_of(code_create_flow).size(), 1u);
    EXPECT_FALSE(pattern_ports(requests_of(code_create_flow)[0]).count(16000)) << "its socket died with it";

    device.clear();
    service.kill();
    manager.pass();
    EXPECT_EQ(manager.client_pid(), 0u);
    // With no client left, the two flows kept from the first pass and the rebuilt UDP flow are
    // destroyed, three in all.
    EXPECT_EQ(requests_of(code_destroy_flow).size(), 3u) << "the client is gone: its flows are released";
}

TEST_F(management, udp_mask_follows_the_clients_new_and_closed_endpoints) {
    client_process client(dir, "Korvane5.exe", {"16010"});
    manager.setup(loopback_target, 1, 0);
    manager.pass();
    ASSERT_EQ(manager.client_pid(), client.pid());
    device.clear();
    {
        // A process under another name still counts for the UDP mask; leaving the block kills it.
        client_process other(dir, "helper_tool", {"16020", "15000"});
        manager.pass();
        const auto inserts = requests_of(code_insert_mask);
        ASSERT_EQ(inserts.size(), 1u) << "every process's new UDP rows count, 15000 stays out";
        EXPECT_EQ(inserts[0].input.size(), 14u);
        EXPECT_EQ(inserts[0].input[4], 1);
        // The port sits in bytes 9 and 10, in network order.
        EXPECT_EQ(inserts[0].input[9] << 8 | inserts[0].input[10], 16020);
        device.clear();
    }
    // other is dead now, so this pass removes its port from the mask.
    manager.pass();
    const auto removes = requests_of(code_remove_mask);
    ASSERT_EQ(removes.size(), 1u);
    EXPECT_EQ(removes[0].input[9] << 8 | removes[0].input[10], 16020);
}

TEST_F(management, first_pass_comes_a_second_after_start_and_stop_releases_the_flows) {
    client_process client(dir, "Korvane5.exe");
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(start_intelligent_spd_limit(loopback_target, 1, 0), 0);
    wait_for_creates(3);
    ASSERT_EQ(requests_of(code_create_flow).size(), 3u);
    // The first pass comes only after a full second.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1000));

    EXPECT_EQ(stop_intelligent_spd_limit(), 0);
    // Stopping releases the three flows and forgets the client.
    EXPECT_EQ(requests_of(code_destroy_flow).size(), 3u);
    EXPECT_EQ(manager.client_pid(), 0u);

    // The object is reused: a new start finds the client again.
    device.clear();
    ASSERT_EQ(start_intelligent_spd_limit(loopback_target, 1, 0), 0);
    wait_for_creates(3);
    EXPECT_EQ(requests_of(code_create_flow).size(), 3u);
}

TEST_F(management, route_search_without_a_public_hop_leaves_the_thread_idle) {
    if (!test::isolated_namespace()) GTEST_SKIP() << "the trace would leave this machine; run inside unshare -n (scripts/test)";
    // In this namespace nothing answers, so the search ends without a pair.
    manager.setup(0, 0, 1);
    EXPECT_TRUE(manager.has_route_search());
    // Up to 600 passes, 50 ms apart, give the search about 30 s to end.
    for (int i = 0; i < 600 && manager.has_route_search(); ++i) {
        manager.pass();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_FALSE(manager.has_route_search());
    EXPECT_FALSE(manager.has_controller());
}

}  // namespace
