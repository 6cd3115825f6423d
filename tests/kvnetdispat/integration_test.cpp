// The library against the real kvnetdispat: registrations follow the sockets of other
// processes, a client's state goes when it dies, and counters, lists and flows travel
// both ways.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <cstring>
#include <set>
#include <tuple>

#include "daemon_process.h"
#include "kvnet_manager.h"
#include "kvnetdispat_protocol.h"
#include "platform/device.h"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

// One answer of `query()`: how many clients the daemon reports besides the fixture's own handle,
// and every endpoint registered at that moment.
struct registrations {
    std::uint32_t clients = 0;
    std::vector<kvnetdispat::endpoint_item> endpoints;
};

// Each test gets a daemon of its own, running from a temporary directory named after the test
// process's pid. `TIDEGATE_DEVICE_DIR` points the library and `platform::create_device_file` at
// that directory. `root_handle` is a second connection, separate from the library's, used only for
// queries and injections.
class daemon_integration : public ::testing::Test {
protected:
    void SetUp() override {
        // The daemon and the device socket need root, so without it every test here is skipped
        // rather than failed.
        if (::geteuid() != 0) GTEST_SKIP() << "kvnetdispat runs as root";
        fs::create_directories(dir);
        ::setenv("TIDEGATE_DEVICE_DIR", dir.c_str(), 1);
        // The daemon's log is printed on each failed start or stop so the cause is visible in the
        // test output.
        daemon = std::make_unique<test::daemon_process>(dir, std::vector<std::string>{"--no-capture"});
        // Startup counts as done only once the `KVNetDispat` socket in the directory is being
        // served. Opening the device before that would fail.
        ASSERT_TRUE(daemon->wait_until_serving(dir / "KVNetDispat")) << daemon->log();
        root_handle = platform::create_device_file(kvnetdispat::device_name);
        ASSERT_NE(root_handle, platform::invalid_device_handle);
    }
    // `stop_driver` runs first so the library's client is gone before the daemon is asked to stop.
    // `daemon` can already be null here because a test may stop and reset it itself. The daemon's
    // log lives beside the directory as `<dir>.log`, so it is removed separately.
    void TearDown() override {
        stop_driver();
        if (root_handle != platform::invalid_device_handle) platform::close_device(root_handle);
        if (daemon) {
            EXPECT_EQ(daemon->stop(), 0) << daemon->log();
        }
        ::unsetenv("TIDEGATE_DEVICE_DIR");
        fs::remove_all(dir);
        fs::remove(dir.string() + ".log");
    }

    // The reply buffer holds a 12-byte header plus up to 4096 endpoint items of 13 bytes each. A
    // failed call, or a reply shorter than the header, yields empty registrations. The item count
    // comes from the bytes returned: 38 bytes gives (38 - 12) / 13 = 2 items. Copying `size * 13`
    // bytes into `endpoint_item`s requires that type to be exactly 13 bytes with no padding.
    registrations query() {
        std::vector<std::uint8_t> reply(12 + 13 * 4096);
        std::uint32_t returned = 0;
        registrations r;
        if (!platform::device_io_control(root_handle, kvnetdispat::ctl_query_registrations, nullptr, 0, reply.data(),
                                         static_cast<std::uint32_t>(reply.size()), returned) ||
            returned < 12)
            return r;
        kvnetdispat::registrations_header header{};
        std::memcpy(&header, reply.data(), sizeof header);
        r.clients = header.client_count - 1;  // not counting this handle
        r.endpoints.resize((returned - 12) / 13);
        if (!r.endpoints.empty()) std::memcpy(r.endpoints.data(), reply.data() + 12, r.endpoints.size() * 13);
        return r;
    }

    // Polls `query()` every 20 ms until the condition holds or `limit` runs out, 5 s by default.
    // One last check after the deadline means a state reached during the final sleep still counts.
    template <typename Condition>
    bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
        const auto deadline = clock_type::now() + limit;
        while (clock_type::now() < deadline) {
            if (condition(query())) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return condition(query());
    }

    // Direction 0 counts as sent and 1 as received. The counters test shows this: 1000 bytes
    // injected with direction 0 appear in `get_total_sended_bytes`.
    void inject(std::uint32_t pid, std::uint8_t direction, std::uint64_t bytes) {
        const kvnetdispat::traffic_injection record{pid, direction, {}, bytes};
        std::uint32_t returned = 0;
        ASSERT_TRUE(platform::device_io_control(root_handle, kvnetdispat::ctl_inject_traffic, &record, sizeof record,
                                                nullptr, 0, returned));
    }

    fs::path dir = fs::temp_directory_path() / ("tidegate-daemon-" + std::to_string(::getpid()));
    std::unique_ptr<test::daemon_process> daemon;
    platform::device_handle root_handle = platform::invalid_device_handle;
};

// Failure text for a registration list. Ports and the remote address are converted to host order,
// and the address prints as one integer.
std::string describe(const registrations& r) {
    std::string text = " clients " + std::to_string(r.clients);
    for (const auto& e : r.endpoints)
        text += "\n  " + std::to_string(e.protocol) + " " + std::to_string(ntohs(e.local_port)) + " -> " +
                std::to_string(ntohl(e.remote_address)) + ":" + std::to_string(ntohs(e.remote_port)) + " pid " +
                std::to_string(e.process_id);
    return text;
}

// Compares every field exactly as stored, in network byte order. Callers pass ports straight from
// `getsockname` and addresses already passed through `htonl`; 0 stands for an unbound remote end.
bool holds(const registrations& r, std::uint8_t protocol, std::uint16_t local_port, std::uint32_t remote_address,
           std::uint16_t remote_port, std::uint32_t pid) {
    for (const auto& e : r.endpoints)
        if (e.protocol == protocol && e.local_port == local_port && e.remote_address == remote_address &&
            e.remote_port == remote_port && e.process_id == pid)
            return true;
    return false;
}

// Returns the port in network byte order. If `getsockname` fails, `address` stays zeroed and the
// result is 0.
std::uint16_t local_port_of(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return address.sin_port;
}

// A child that opens a TCP listener, a connection to it, and a UDP socket on loopback,
// reports their ports, closes them on the first byte it reads and ends on the second.
struct socket_child {
    // Stays -1 until a fork succeeds, and the destructor acts only when it is positive.
    pid_t pid = -1;
    std::uint16_t listen_port = 0, client_port = 0, udp_port = 0;
    int command = -1;

    // The kernel picks every port because `loopback` leaves `sin_port` at 0. The listener's chosen
    // port is then read back as the connect target. Calling `accept` makes both ends of the
    // connection exist inside the child, so both belong to its pid. After closing its sockets the
    // child waits for a second byte before exiting. That keeps the pid alive, so registrations can
    // only disappear because the sockets closed, not because the process ended.
    void start() {
        int ports[2], commands[2];
        ASSERT_EQ(::pipe(ports), 0);
        ASSERT_EQ(::pipe(commands), 0);
        pid = ::fork();
        if (pid == 0) {
            sockaddr_in loopback{};
            loopback.sin_family = AF_INET;
            loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
            ::bind(listener, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback);
            ::listen(listener, 4);
            sockaddr_in target = loopback;
            target.sin_port = local_port_of(listener);
            const int client = ::socket(AF_INET, SOCK_STREAM, 0);
            ::connect(client, reinterpret_cast<sockaddr*>(&target), sizeof target);
            const int accepted = ::accept(listener, nullptr, nullptr);
            const int datagram = ::socket(AF_INET, SOCK_DGRAM, 0);
            ::bind(datagram, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback);
            const std::uint16_t report[3] = {local_port_of(listener), local_port_of(client), local_port_of(datagram)};
            [[maybe_unused]] auto w = ::write(ports[1], report, sizeof report);
            char byte;
            [[maybe_unused]] auto r1 = ::read(commands[0], &byte, 1);
            ::close(accepted);
            ::close(client);
            ::close(listener);
            ::close(datagram);
            [[maybe_unused]] auto r2 = ::read(commands[0], &byte, 1);
            ::_exit(0);
        }
        ::close(ports[1]);
        ::close(commands[0]);
        // The write end the parent keeps for `tell`.
        command = commands[1];
        std::uint16_t report[3] = {};
        // Blocks until the child has created every socket, so the ports are real before the test
        // starts the driver.
        ASSERT_EQ(::read(ports[0], report, sizeof report), static_cast<ssize_t>(sizeof report));
        ::close(ports[0]);
        listen_port = report[0];
        client_port = report[1];
        udp_port = report[2];
    }
    void tell() { [[maybe_unused]] auto w = ::write(command, "x", 1); }
    void tell_twice() { [[maybe_unused]] auto w = ::write(command, "xx", 2); }
    // Sends two bytes, which lets the child get past both reads whether or not `tell` already sent
    // one. `waitpid` then reaps it.
    ~socket_child() {
        if (pid > 0) {
            tell_twice();
            ::waitpid(pid, nullptr, 0);
            ::close(command);
        }
    }
};

TEST_F(daemon_integration, registrations_follow_another_processs_sockets) {
    socket_child child;
    ASSERT_NO_FATAL_FAILURE(child.start());
    // The driver starts after the child's sockets exist, so the registrations must come from
    // looking at another process's sockets, not from watching them being created.
    ASSERT_EQ(start_driver(), 0) << "last error " << get_last_error();
    const auto pid = static_cast<std::uint32_t>(child.pid);
    const std::uint32_t loopback = htonl(INADDR_LOOPBACK);

    const auto start = clock_type::now();
    EXPECT_TRUE(eventually([&](const registrations& r) {
        // Protocol 6 is TCP and 17 is UDP. The listener and the UDP socket have no remote end. The
        // connection appears twice, once from each side, and both entries carry the child's pid.
        return holds(r, 6, child.listen_port, 0, 0, pid) && holds(r, 17, child.udp_port, 0, 0, pid) &&
               holds(r, 6, child.client_port, loopback, child.listen_port, pid) &&
               holds(r, 6, child.listen_port, loopback, child.client_port, pid);
    }));
    const auto seen_ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - start).count();
    // Records in the test report how long registration took.
    RecordProperty("registered_after_ms", static_cast<int>(seen_ms));

    child.tell();  // close the sockets
    // The connection's side that closed first stays in TIME_WAIT; the others go.
    EXPECT_TRUE(eventually([&](const registrations& r) {
        // Only the UDP socket and the listener are required to go.
        return !holds(r, 17, child.udp_port, 0, 0, pid) && !holds(r, 6, child.listen_port, 0, 0, pid);
    })) << "closed sockets are removed" << describe(query());
    // Stopping the driver removes the library's client, and with it every endpoint. That shows the
    // registrations belonged to that client.
    EXPECT_EQ(stop_driver(), 0);
    EXPECT_TRUE(eventually([](const registrations& r) { return r.clients == 0 && r.endpoints.empty(); }));
}

// The fork is done here directly, not through `socket_child`, because the child must be the
// library client: it calls `start_driver` and creates a flow over its own pid. The parent's UDP
// socket gives that client something to register.
TEST_F(daemon_integration, killing_the_client_frees_its_state) {
    const int own_socket = ::socket(AF_INET, SOCK_DGRAM, 0);  // something to register
    sockaddr_in loopback{};
    loopback.sin_family = AF_INET;
    loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(own_socket, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback), 0);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t client = ::fork();
    if (client == 0) {
        const int started = start_driver();
        const std::uint32_t flow_mask[2] = {1, static_cast<std::uint32_t>(::getpid())};
        const int flow = create_net_flow(0, 2, 0, 1, flow_mask, 0xFFFFFFFF, 100, 1000);
        // The parent learns through the pipe whether the driver and the flow came up. The child
        // then stays in `pause` until it is killed.
        const char result = started == 0 && flow > 0 ? 'y' : 'n';
        [[maybe_unused]] auto w = ::write(ready[1], &result, 1);
        ::pause();
        ::_exit(0);
    }
    char result = 0;
    ASSERT_EQ(::read(ready[0], &result, 1), 1);
    EXPECT_EQ(result, 'y');
    const registrations before = query();
    EXPECT_EQ(before.clients, 1u);
    // The socket belongs to the test process, not the child, yet it is registered under the test's
    // pid. The client registers sockets of other processes.
    EXPECT_TRUE(holds(before, 17, local_port_of(own_socket), 0, 0, static_cast<std::uint32_t>(::getpid())));

    ::kill(client, SIGKILL);
    ::waitpid(client, nullptr, 0);
    EXPECT_TRUE(eventually([](const registrations& r) { return r.clients == 0 && r.endpoints.empty(); }));
    ::close(own_socket);
    ::close(ready[0]);
    ::close(ready[1]);
}

// Both pid 4242 and pid 0 are injected. The total received is 250 + 5 = 255, while the per-process
// figure for 4242 stays at 250.
TEST_F(daemon_integration, counters_lists_and_flows_through_the_exports) {
    ASSERT_EQ(start_driver(), 0) << "last error " << get_last_error();
    inject(4242, 0, 1000);
    inject(4242, 1, 250);
    inject(0, 1, 5);
    EXPECT_EQ(get_total_sended_bytes(), 1000u);
    EXPECT_EQ(get_total_recved_bytes(), 255u);
    EXPECT_EQ(get_sended_bytes_by_process(4242), 1000u);
    EXPECT_EQ(get_recved_bytes_by_process(4242), 250u);

    // A first call with count 0 and no buffer returns 0 and sets `count` to the number of records
    // available. The second call, with room for that many, returns how many it filled.
    process_traffic_list probe{0, nullptr};
    EXPECT_EQ(get_all_processes_recving_info(&probe), 0);
    ASSERT_GE(probe.count, 1u);
    std::vector<process_traffic_info> records(probe.count);
    process_traffic_list list{probe.count, records.data()};
    ASSERT_EQ(get_all_processes_recving_info(&list), static_cast<int>(records.size()));
    bool found = false;
    for (const auto& r : records) found = found || (r.process_id == 4242 && r.bytes == 250);
    EXPECT_TRUE(found);
    // This export returns 1 when it removed something and 0 when nothing was there. That is the
    // reverse of the flow calls below, which return 0 on success and 1 on refusal.
    EXPECT_EQ(stop_process_statistic_id(4242), 1);
    EXPECT_EQ(stop_process_statistic_id(4242), 0) << "nothing left under that id";

    // The same mask shape as the flow created in the client-killing test, naming process 4243.
    const std::uint32_t mask[2] = {1, 4243};
    const int flow = create_net_flow(0, 2, 0, 1, mask, 0xFFFFFFFF, 100, 1000);
    ASSERT_GT(flow, 0);
    inject(4243, 0, 700);
    // All 700 bytes sent by 4243 are credited to the flow whose mask names it.
    EXPECT_EQ(get_net_flow_handled_bytes(flow), 700u);
    EXPECT_EQ(get_net_flow_udp_section_count(flow), 0u);
    EXPECT_EQ(set_net_flow_speed(flow, 1000, 100), 0);
    EXPECT_EQ(set_net_flow_prior(flow, 2), 0);
    EXPECT_EQ(set_net_flow_section_creating_speed(flow, 17, 0, 1000), 0);
    const std::uint32_t other = 4244;
    // Kind 0 adds or removes one process id. A second removal of the same id returns 1.
    EXPECT_EQ(insert_net_flow_mask_item(flow, 0, &other), 0);
    EXPECT_EQ(remove_net_flow_mask_item(flow, 0, &other), 0);
    EXPECT_EQ(remove_net_flow_mask_item(flow, 0, &other), 1) << "no longer in the mask";
    const flow_mask_item pattern{0xFFFFFFFF, 0x803E, 0xFFFF, 17, {}};
    // A kind-1 item is refused by this flow.
    EXPECT_EQ(insert_net_flow_mask_item(flow, 1, &pattern), 1) << "a pattern for a flow of process ids";
    EXPECT_EQ(destroy_net_flow(flow), 0);
    EXPECT_EQ(destroy_net_flow(flow), 1);

    EXPECT_EQ(start_net_dispatcher(1, 0, 0xFFFFFFFF, 100, 2000, 1, 0, 0xFFFFFFFF, 200, 20000), 0);
    EXPECT_EQ(set_sending_total_speed(1, 2), 0);
    EXPECT_EQ(set_process_speed(1, 4242, 5000), 0);
    // The same call with 3 as its first argument is refused, while 1 is accepted.
    EXPECT_EQ(set_process_speed(3, 4242, 5000), 1);
    EXPECT_EQ(stop_net_dispatcher(), 0);
}

// The second daemon uses the same directory, so it finds the first daemon's live socket. It waits
// on a path that never appears, so `wait_until_serving` returns false once that daemon has ended.
TEST_F(daemon_integration, a_second_daemon_refuses_the_live_socket_and_sigterm_stops_cleanly) {
    const fs::path second_dir = dir;
    test::daemon_process second(second_dir);
    EXPECT_FALSE(second.wait_until_serving(dir / "no-such-socket"));
    EXPECT_TRUE(second.ended());
    // `stop` reports the exit status, 1 for the refused start.
    EXPECT_EQ(second.stop(), 1);
    EXPECT_NE(second.log().find("already in use"), std::string::npos) << second.log();

    // The root handle is closed and marked invalid first, so `TearDown` does not close it a second
    // time.
    platform::close_device(root_handle);
    root_handle = platform::invalid_device_handle;
    EXPECT_EQ(daemon->stop(), 0);
    EXPECT_NE(daemon->log().find("stopped"), std::string::npos);
    // A clean stop removes the socket file.
    EXPECT_FALSE(fs::exists(dir / "KVNetDispat"));
    // Resetting the pointer makes `TearDown` skip a second stop.
    daemon.reset();
}

TEST_F(daemon_integration, a_capture_that_cannot_start_is_reported_and_requests_are_served) {
    // A second directory, so this daemon runs beside the fixture's and does not collide with its
    // socket.
    const fs::path other = dir.string() + "-nocapture";
    fs::create_directories(other);
    test::daemon_process daemon_without_capture(other, {"--capture-device", "tg-no-such-device"});
    ASSERT_TRUE(daemon_without_capture.wait_until_serving(other / "KVNetDispat")) << daemon_without_capture.log();
    ::setenv("TIDEGATE_DEVICE_DIR", other.c_str(), 1);
    // The library follows `TIDEGATE_DEVICE_DIR` to the daemon whose capture failed. It still
    // starts and answers, with a count of 0 bytes.
    EXPECT_EQ(start_driver(), 0);
    EXPECT_EQ(get_total_sended_bytes(), 0u);
    EXPECT_EQ(stop_driver(), 0);
    ::setenv("TIDEGATE_DEVICE_DIR", dir.c_str(), 1);
    EXPECT_NE(daemon_without_capture.log().find("serving requests without counting"), std::string::npos)
        << daemon_without_capture.log();
    EXPECT_EQ(daemon_without_capture.stop(), 0);
    fs::remove_all(other);
    fs::remove(other.string() + ".log");
}

}  // namespace
