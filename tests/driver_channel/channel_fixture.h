#pragma once
// A driver channel against a recording in-process device and a stand-in iphlpapi.dll
// holding one TCP and one UDP endpoint.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fake_iphlpapi.h"
#include "kvnet_manager.h"
#include "recording_device.h"

namespace test {

inline constexpr std::uint32_t code_register = 0x12D000;
inline constexpr std::uint32_t code_unregister = 0x12D004;
inline constexpr std::uint32_t code_add = 0x12D008;
inline constexpr std::uint32_t code_remove = 0x12D00C;
inline constexpr std::uint32_t code_heartbeat = 0x12D040;
inline constexpr std::uint32_t code_start_statistics = 0x12CC58;
inline constexpr std::uint32_t code_stop_statistics = 0x12CC5C;
inline constexpr std::uint32_t code_query_statistics = 0x12CC60;
inline constexpr std::uint32_t code_start_dispatcher = 0x12CC9C;
inline constexpr std::uint32_t code_set_drop = 0x12CCDC;

// The endpoint items of the two rows below, as they travel.
inline const char* const tcp_item = "7f000002 1f90 01bb 06 d2040000";
inline const char* const udp_item = "00000000 0035 0000 11 4d000000";

class channel_fixture : public ::testing::Test {
protected:
    void SetUp() override {
        install_fake_iphlpapi(true, false);
        std::lock_guard guard(fake_lock());
        fake().tcp = {tcp("127.0.0.1", 8080, "127.0.0.2", 443, 1234)};
        fake().udp = {udp("0.0.0.0", 53, 77)};
    }
    void TearDown() override { remove_fake_iphlpapi(); }

    // Requests other than the endpoint loop's own.
    std::vector<recorded_request> client_requests() const {
        std::vector<recorded_request> result;
        for (auto& r : device.requests())
            if (r.code != code_heartbeat && r.code != code_add && r.code != code_remove) result.push_back(r);
        return result;
    }

    // Waits for the endpoint loop to have made `passes` passes.
    void wait_for_heartbeats(std::size_t passes) {
        for (int i = 0; i < 500 && device.count_of(code_heartbeat) < passes; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_GE(device.count_of(code_heartbeat), passes);
    }

    recording_device device;
};

// The channel started through its export, with the first loop pass done and the
// recording cleared.
class started_channel_fixture : public channel_fixture {
protected:
    void SetUp() override {
        channel_fixture::SetUp();
        ASSERT_EQ(start_driver(), 0);
        wait_for_heartbeats(1);
        device.clear();
    }
    void TearDown() override {
        stop_driver();
        channel_fixture::TearDown();
    }
};

}  // namespace test
