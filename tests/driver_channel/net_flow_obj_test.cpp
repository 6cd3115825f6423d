// The library's own net flows.
#include "channel_fixture.h"
#include "control_library/driver_channel/net_flow_obj.h"

namespace {

using test::recorded_request;
using test::scripted_reply;

class net_flow_obj_test : public test::channel_fixture {
protected:
    // The driver is started, its loop stopped, and the recordings cleared, so each test sees only
    // the requests its flow object sends.
    void SetUp() override {
        channel_fixture::SetUp();
        ASSERT_TRUE(driver.start_driver());
        driver.stop();  // no loop traffic in these recordings
        device.clear();
    }
    void TearDown() override {
        driver.stop_driver();
        channel_fixture::TearDown();
    }
    kvnet::driver_interface driver;
};

TEST_F(net_flow_obj_test, lives_as_long_as_the_drivers_flow) {
    const auto ids = test::hex("01000000 39300000");
    {
        // Constructing the object sends the create request, and the willing reply gives it flow id
        // 7.
        kvnet::net_flow_obj flow(driver, 0, 2, 0, 1, ids.data(), 0xFFFFFFFF, 100, 1000);
        EXPECT_EQ(flow.flow_id(), 7);
        EXPECT_EQ(flow.interval(), 100u);
        const std::uint32_t pid = 99;
        EXPECT_EQ(flow.insert_mask_item(0, &pid), 0);
        device.script([](const recorded_request&) { return scripted_reply{0, test::hex("01000000")}; });
        EXPECT_EQ(flow.remove_mask_item(0, &pid), 0) << "0 whatever the driver answered";
    }
    const auto sent = device.requests();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0].code, 0x12CCA4u);
    // The mask request carries flow id 07000000, the byte 00 from the first argument, and pid 99
    // as 63000000.
    EXPECT_EQ(test::to_hex(sent[1].input), "070000000063000000");
    // The fourth request is sent as the object leaves scope and carries only the flow id.
    EXPECT_EQ(sent[3].code, 0x12CCC0u);
    EXPECT_EQ(test::to_hex(sent[3].input), "07000000");
}

// Create is answered with status 22, so the object keeps id -1. Its mask calls return -1 without
// sending anything, yet leaving scope still sends the final request, with id ffffffff.
TEST_F(net_flow_obj_test, a_refused_flow_skips_mask_changes_but_is_still_destroyed) {
    device.script([](const recorded_request& r) {
        return r.code == 0x12CCA4 ? scripted_reply{22, {}} : test::recording_device::willing_reply(r);
    });
    const auto ids = test::hex("00000000");
    {
        kvnet::net_flow_obj flow(driver, 1, 2, 0, 0, ids.data(), 0xFFFFFFFF, 1000, 1000);
        EXPECT_EQ(flow.flow_id(), -1);
        const std::uint32_t pid = 99;
        EXPECT_EQ(flow.insert_mask_item(0, &pid), -1);
        EXPECT_EQ(flow.remove_mask_item(0, &pid), -1);
    }
    const auto sent = device.requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].code, 0x12CCC0u);
    EXPECT_EQ(test::to_hex(sent[1].input), "ffffffff");
}

}  // namespace
