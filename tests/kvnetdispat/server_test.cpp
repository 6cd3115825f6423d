// The device socket of the stand-in: ownership and mode, start-up refusals, who may
// connect, and release of a client's state when it goes.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "kvnetdispat/server/device_server.h"
#include "kvnetdispat/server/startup_error.h"
#include "kvnetdispat_protocol.h"
#include "platform/device.h"

namespace {

namespace fs = std::filesystem;
// The group given to the socket in these tests.
constexpr gid_t test_group = 4242;
// The conventional uid of `nobody`, used as an unprivileged caller.
constexpr uid_t nobody = 65534;

// Serves on a thread of its own until destroyed.
class running_server {
public:
    // `state_` is declared before `server_`, so it exists when the server is built. `stop_` is
    // initialised before the constructor body starts the thread.
    running_server(const std::string& dir, gid_t group) : server_(state_, dir, group) {
        worker_ = std::thread([this] { loop(); });
    }
    // Writing to the eventfd wakes `poll`, and the loop returns before `join`.
    ~running_server() {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(stop_, &one, sizeof one);
        worker_.join();
        ::close(stop_);
    }
    const std::string& path() const { return server_.socket_path(); }

private:
    // The poll set is rebuilt on every pass so that clients the server adds or drops are included.
    // Slot 0 is always the stop eventfd. Any event there ends the loop before the server
    // dispatches anything.
    void loop() {
        std::vector<pollfd> fds;
        for (;;) {
            fds.clear();
            fds.push_back({stop_, POLLIN, 0});
            server_.collect(fds);
            ::poll(fds.data(), fds.size(), -1);
            if (fds[0].revents) return;
            server_.dispatch(fds);
        }
    }
    kvnetdispat::driver_state state_;
    kvnetdispat::device_server server_;
    int stop_ = ::eventfd(0, EFD_CLOEXEC);
    std::thread worker_;
};

class device_server_test : public ::testing::Test {
protected:
    // Skips without root, as the integration tests do, and points the device lookup at the test
    // directory.
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the device socket is root-owned: needs root";
        fs::create_directories(dir);
        ::setenv("TIDEGATE_DEVICE_DIR", dir.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("TIDEGATE_DEVICE_DIR");
        fs::remove_all(dir);
    }

    // Registrations as root sees them: (clients, endpoints).
    std::pair<std::uint32_t, std::uint32_t> registrations() {
        // A connection of its own, counted by the server and subtracted again. The reply has room
        // for 8 endpoints, and the endpoint figure is read from the header.
        const auto handle = platform::create_device_file(kvnetdispat::device_name);
        std::uint8_t reply[12 + 13 * 8] = {};
        std::uint32_t returned = 0;
        const bool ok = platform::device_io_control(handle, kvnetdispat::ctl_query_registrations, nullptr, 0, reply,
                                                    sizeof reply, returned);
        platform::close_device(handle);
        EXPECT_TRUE(ok);
        kvnetdispat::registrations_header header{};
        std::memcpy(&header, reply, sizeof header);
        return {header.client_count - 1, header.endpoint_count};  // without this query's own connection
    }

    fs::path dir = fs::temp_directory_path() / ("tidegate-server-" + std::to_string(::getpid()));
};

// The server's lifetime is the inner block. While it lives, the socket is root's, group
// `test_group`, mode 0660, and a second server on it throws. After the block the path is gone.
TEST_F(device_server_test, the_socket_is_root_owned_with_mode_0660_and_goes_with_the_server) {
    std::string path;
    {
        kvnetdispat::driver_state state;
        kvnetdispat::device_server server(state, dir.string(), test_group);
        path = server.socket_path();
        struct stat info{};
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        EXPECT_TRUE(S_ISSOCK(info.st_mode));
        EXPECT_EQ(info.st_mode & 07777, 0660u);
        EXPECT_EQ(info.st_uid, 0u);
        EXPECT_EQ(info.st_gid, test_group);
        try {
            kvnetdispat::device_server second(state, dir.string(), test_group);
            ADD_FAILURE() << "a second server started on a live socket";
        } catch (const kvnetdispat::startup_error& e) {
            EXPECT_NE(std::string(e.what()).find("already in use"), std::string::npos) << e.what();
        }
    }
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(device_server_test, a_stale_socket_is_replaced_and_a_foreign_file_is_not) {
    const std::string path = (dir / "KVNetDispat").string();
    {
        // A socket that is bound but never listening refuses connections, so the server can tell
        // it apart from a live one.
        const int stale = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path.c_str());
        ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(stale);  // bound, never listening: what a killed daemon leaves
    }
    {
        kvnetdispat::driver_state state;
        // The server is built and destroyed in one statement. Replacing the stale socket must not
        // throw.
        EXPECT_NO_THROW(kvnetdispat::device_server server(state, dir.string(), 0));
    }
    std::ofstream(path) << "not a socket";
    kvnetdispat::driver_state state;
    // A regular file at the socket path is a startup error and is left in place.
    EXPECT_THROW(kvnetdispat::device_server server(state, dir.string(), 0), kvnetdispat::startup_error);
    EXPECT_TRUE(fs::is_regular_file(path)) << "a file we did not make stays";
}

TEST_F(device_server_test, requests_are_answered_and_bad_messages_get_an_error) {
    running_server server(dir.string(), 0);
    const auto handle = platform::create_device_file(kvnetdispat::device_name);
    ASSERT_NE(handle, platform::invalid_device_handle);
    std::uint32_t returned = 0;
    EXPECT_TRUE(platform::device_io_control(handle, kvnetdispat::ctl_heartbeat, nullptr, 0, nullptr, 0, returned));
    // An unknown request code fails, and `last_error` reports `ENOTTY`.
    EXPECT_FALSE(platform::device_io_control(handle, 0x12CC00, nullptr, 0, nullptr, 0, returned));
    EXPECT_EQ(platform::last_error(), static_cast<std::uint32_t>(ENOTTY));
    platform::close_device(handle);

    // A raw connection, bypassing the library, to send a message shorter than a request head.
    // `child_request` sends 8-byte heartbeats, so 3 bytes fall short. The reply is still a 4-byte
    // status.
    const int raw = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, server.path().c_str());
    ASSERT_EQ(::connect(raw, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::send(raw, "abc", 3, 0), 3);
    std::uint32_t status = 0;
    ASSERT_EQ(::recv(raw, &status, sizeof status, 0), 4);
    EXPECT_EQ(status, static_cast<std::uint32_t>(EINVAL)) << "a message shorter than its head";
    ::close(raw);
}

// In a child that drops to `uid`/`gid`: 0 when a heartbeat is answered with success, 1
// when the server hangs up, 2 when the injection request is refused with EPERM as well.
int child_request(const std::string& path, uid_t uid, gid_t gid, bool try_injection) {
    const pid_t child = ::fork();
    if (child == 0) {
        // Only system calls from here on: another thread of the parent may hold a lock.
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(10);
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // No terminator is copied. The zeroed `address` supplies it when the path is shorter than
        // `sun_path`.
        std::memcpy(address.sun_path, path.c_str(), path.size());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(11);
        // Code and one zero word: the 8-byte head a heartbeat is sent as.
        std::uint32_t request[6] = {kvnetdispat::ctl_heartbeat, 0};
        std::uint32_t status = 99;
        if (::send(fd, request, 8, MSG_NOSIGNAL) != 8) ::_exit(1);
        if (::recv(fd, &status, sizeof status, 0) != 4) ::_exit(1);
        if (status != 0) ::_exit(12);
        if (!try_injection) ::_exit(0);
        request[0] = kvnetdispat::ctl_inject_traffic;
        // After the 8-byte head, the 16-byte record starts with the pid at `request[2]`. Direction
        // and byte count stay 0, giving the 24 bytes sent.
        request[2] = 1;  // 16-byte injection record: pid 1, send, 0 bytes
        if (::send(fd, request, 24, MSG_NOSIGNAL) != 24) ::_exit(1);
        if (::recv(fd, &status, sizeof status, 0) != 4) ::_exit(1);
        ::_exit(status == EPERM ? 2 : 13);
    }
    int result = 0;
    ::waitpid(child, &result, 0);
    // -1 when the child died from a signal and did not exit.
    return WIFEXITED(result) ? WEXITSTATUS(result) : -1;
}

TEST_F(device_server_test, only_root_and_the_sockets_group_are_served) {
    running_server server(dir.string(), test_group);
    // Opened to everyone, so that the credential check and not the file mode decides.
    ASSERT_EQ(::chmod(server.path().c_str(), 0666), 0);
    ::chmod(dir.c_str(), 0755);
    // Exit 1 here means the heartbeat exchange failed, which is how a dropped connection shows up.
    EXPECT_EQ(child_request(server.path(), nobody, nobody, false), 1) << "another user is hung up on";
    EXPECT_EQ(child_request(server.path(), nobody, test_group, true), 2)
        << "a group member is served, but not with the root-only requests";
    EXPECT_EQ(child_request(server.path(), 0, 0, false), 0);
}

TEST_F(device_server_test, a_clients_state_goes_when_it_disconnects) {
    running_server server(dir.string(), 0);
    const auto client = platform::create_device_file(kvnetdispat::device_name);
    ASSERT_NE(client, platform::invalid_device_handle);
    // Count 1, then one item. Byte 8 of the item is the protocol. Bytes 4 and 5 are the local port
    // in network order, so setting the second one gives port 53. The remote end and pid stay 0.
    std::uint8_t record[4 + 13] = {1};
    record[4 + 8] = kvnetdispat::protocol_udp;
    record[4 + 5] = 53;
    std::uint32_t returned = 0;
    ASSERT_TRUE(platform::device_io_control(client, kvnetdispat::ctl_register_endpoints, record, sizeof record, nullptr,
                                            0, returned));
    EXPECT_EQ(registrations(), std::make_pair(1u, 1u));
    platform::close_device(client);
    // Release happens after the server sees the hangup, so this waits up to 200 × 5 ms = 1 s.
    for (int i = 0; i < 200 && registrations() != std::make_pair(0u, 0u); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(registrations(), std::make_pair(0u, 0u));
}

}  // namespace
