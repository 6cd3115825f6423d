// Device files: name mapping, requests over the device socket, in-process devices.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/device.h"

namespace {

namespace fs = std::filesystem;

TEST(device_names, map_into_the_device_directory) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\\\\.\\KVNetDispat", "KVNetDispat"},
        {"\\\\.\\Globals\\KVNetDispat", "Globals/KVNetDispat"},
        {"KVNetDispat", ""},
        {"\\\\.\\", ""},
        {"\\\\.\\..\\etc\\passwd", ""},
        {"\\\\.\\a/b", ""},
        {"\\\\.\\Globals\\\\x", ""},
    };
    for (const auto& [name, path] : cases) EXPECT_EQ(platform::device_relative_path(name), path) << name;
}

// A device socket served by a thread of the test: answers each request with a status
// taken from the request's first input byte, and echoes the input cut to the capacity.
class socket_device : public ::testing::Test {
protected:
    // Named after the process id so that test processes running in parallel do not share a
    // directory.
    fs::path dir = fs::temp_directory_path() / ("tidegate-device-" + std::to_string(::getpid()));
    int listener = -1;
    std::thread server;

    // The socket sits at Globals/Echo under dir, which is where \\.\Globals\Echo maps.
    // SOCK_SEQPACKET keeps each request and each reply a single message.
    void SetUp() override {
        fs::create_directories(dir / "Globals");
        ::setenv("TIDEGATE_DEVICE_DIR", dir.c_str(), 1);
        listener = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = (dir / "Globals" / "Echo").string();
        std::strcpy(address.sun_path, path.c_str());
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(listener, 4), 0);
        server = std::thread([this] { serve(); });
    }
    // shutdown comes before join so that a serve() still waiting on the listener returns.
    void TearDown() override {
        ::shutdown(listener, SHUT_RDWR);
        server.join();
        ::close(listener);
        ::unsetenv("TIDEGATE_DEVICE_DIR");
        fs::remove_all(dir);
    }

    // Serves one client. A request is a 4-byte field, a 4-byte capacity at offset 4, then the
    // input. The reply is a 4-byte status taken from the first input byte (0 if there is none),
    // followed by the input cut to the capacity. For example, input {0..5} with capacity 4 gets
    // status 0 and bytes 0..3.
    void serve() {
        const int client = ::accept(listener, nullptr, nullptr);
        if (client < 0) return;
        std::uint8_t request[256];
        for (;;) {
            const ssize_t got = ::recv(client, request, sizeof request, 0);
            // Fewer than 8 bytes ends the session, including the 0 that recv returns when the
            // client closes.
            if (got < 8) break;
            std::uint32_t capacity = 0;
            std::memcpy(&capacity, request + 4, 4);
            const std::uint32_t status = got > 8 ? request[8] : 0;
            // A first input byte of 0xFF closes the connection without a reply.
            if (got > 8 && request[8] == 0xFF) break;  // hang up without a reply
            std::uint8_t reply[260];
            std::memcpy(reply, &status, 4);
            // got - 8 is at most 248, and the reply has 256 bytes after the status, so the copy
            // always fits.
            std::size_t length = std::min<std::size_t>(static_cast<std::size_t>(got) - 8, capacity);
            std::memcpy(reply + 4, request + 8, length);
            ::send(client, reply, 4 + length, 0);
        }
        ::close(client);
    }
};

TEST_F(socket_device, requests_and_replies_travel_as_single_messages) {
    const platform::device_handle device = platform::create_device_file("\\\\.\\Globals\\Echo");
    ASSERT_NE(device, platform::invalid_device_handle);

    const std::uint8_t input[] = {0, 1, 2, 3, 4, 5};
    std::uint8_t output[8] = {};
    std::uint32_t returned = 99;
    ASSERT_TRUE(platform::device_io_control(device, 0x12CC60, input, sizeof input, output, 4, returned));
    EXPECT_EQ(returned, 4u) << "the reply is cut to the capacity";
    EXPECT_EQ(output[3], 3);
    EXPECT_EQ(output[4], 0) << "nothing beyond the capacity is written";

    ASSERT_TRUE(platform::device_io_control(device, 1, nullptr, 0, nullptr, 0, returned));
    EXPECT_EQ(returned, 0u);

    const std::uint8_t failing[] = {13, 7};
    // First input byte 13 becomes the reply status, which the call turns into failure with
    // last_error 13.
    EXPECT_FALSE(platform::device_io_control(device, 1, failing, sizeof failing, output, sizeof output, returned));
    EXPECT_EQ(platform::last_error(), 13u) << "a non-zero status is the call's error";
    EXPECT_EQ(returned, 0u);

    const std::uint8_t hang_up[] = {0xFF};
    // The server ends its loop without replying, so the request fails with EPIPE.
    EXPECT_FALSE(platform::device_io_control(device, 1, hang_up, sizeof hang_up, output, sizeof output, returned));
    EXPECT_EQ(platform::last_error(), static_cast<std::uint32_t>(EPIPE));
    EXPECT_TRUE(platform::close_device(device));
    EXPECT_FALSE(platform::close_device(device)) << "a handle closes once";
    EXPECT_FALSE(platform::device_io_control(device, 1, nullptr, 0, nullptr, 0, returned));
    EXPECT_EQ(platform::last_error(), static_cast<std::uint32_t>(EBADF));
}

TEST_F(socket_device, a_missing_socket_fails_with_the_system_error) {
    EXPECT_EQ(platform::create_device_file("\\\\.\\Nothing"), platform::invalid_device_handle);
    EXPECT_EQ(platform::last_error(), static_cast<std::uint32_t>(ENOENT));
    // A name rejected by device_relative_path fails with the same ENOENT as a missing socket.
    EXPECT_EQ(platform::create_device_file("\\\\.\\..\\x"), platform::invalid_device_handle);
    EXPECT_EQ(platform::last_error(), static_cast<std::uint32_t>(ENOENT));
}

// Counts live sessions through a shared int, so the test can see when close_device destroys one.
class counting_session : public platform::device_session {
public:
    explicit counting_session(int& sessions) : sessions_(sessions) { ++sessions_; }
    ~counting_session() override { --sessions_; }
    std::uint32_t io_control(std::uint32_t code, std::span<const std::uint8_t>, std::uint32_t capacity,
                             std::vector<std::uint8_t>& output) override {
        // Fills exactly capacity bytes, or one more for code 2, which the test expects
        // device_io_control to reject with EPROTO.
        output.assign(capacity + (code == 2 ? 1 : 0), 0xAB);  // code 2: a session that writes too much
        return 0;
    }

private:
    int& sessions_;
};

TEST(in_process_device, each_open_gets_its_own_session_until_closed) {
    int sessions = 0;
    bool refuse = false;
    // The factory runs on every open. Refusing sets error and returns null, which
    // create_device_file turns into invalid_device_handle with that error as last_error.
    platform::register_device("Counter", [&](std::uint32_t& error) -> std::unique_ptr<platform::device_session> {
        if (refuse) {
            error = 5;
            return nullptr;
        }
        return std::make_unique<counting_session>(sessions);
    });
    const auto first = platform::create_device_file("\\\\.\\Counter");
    const auto second = platform::create_device_file("\\\\.\\Counter");
    ASSERT_NE(first, platform::invalid_device_handle);
    EXPECT_NE(first, second);
    EXPECT_EQ(sessions, 2);
    std::uint8_t out[4];
    std::uint32_t returned = 0;
    EXPECT_TRUE(platform::device_io_control(first, 1, nullptr, 0, out, 3, returned));
    EXPECT_EQ(returned, 3u);
    EXPECT_FALSE(platform::device_io_control(first, 2, nullptr, 0, out, 3, returned));
    EXPECT_EQ(platform::last_error(), static_cast<std::uint32_t>(EPROTO));
    EXPECT_TRUE(platform::close_device(first));
    EXPECT_EQ(sessions, 1);
    refuse = true;
    EXPECT_EQ(platform::create_device_file("\\\\.\\Counter"), platform::invalid_device_handle);
    EXPECT_EQ(platform::last_error(), 5u);
    EXPECT_TRUE(platform::close_device(second));
    platform::unregister_device("Counter");
}

}  // namespace
