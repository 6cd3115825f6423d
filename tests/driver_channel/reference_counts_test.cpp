// Opening, registration and statistics reference counts, and the endpoint loop.
#include <stdlib.h>

#include <filesystem>

#include "channel_fixture.h"
#include "control_library/driver_channel/driver_interface.h"

namespace {

using test::recorded_request;
using test::scripted_reply;

class reference_counts : public test::channel_fixture {
protected:
    void TearDown() override {
        driver.stop_driver();
        channel_fixture::TearDown();
    }
    kvnet::driver_interface driver;
};

TEST_F(reference_counts, the_plain_name_is_tried_before_globals) {
    // A second device registered under the Globals name for this test only, showing which name
    // start_driver opens.
    test::recording_device globals("Globals/KVNetDispat");
    ASSERT_TRUE(driver.start_driver());
    EXPECT_EQ(device.opens(), 1);
    EXPECT_EQ(globals.opens(), 0) << "the plain name worked, so Globals is never tried";
    ASSERT_TRUE(driver.stop_driver());

    // With the plain name refusing with error 13, start falls back to the Globals name. The plain
    // device still counts the failed open, and the registration goes over the Globals device.
    device.refuse_opens(13);
    ASSERT_TRUE(driver.start_driver());
    EXPECT_EQ(device.opens(), 2);
    EXPECT_EQ(globals.opens(), 1);
    EXPECT_EQ(globals.count_of(test::code_register), 1u);
    ASSERT_TRUE(driver.stop_driver());

    // When both names refuse, start fails and keeps the error from the Globals open, 5, not the
    // plain name's 13.
    globals.refuse_opens(5);
    EXPECT_FALSE(driver.start_driver());
    EXPECT_EQ(driver.get_last_error(), 5) << "the error of the last open";
    EXPECT_FALSE(driver.is_open());
}

TEST(missing_device, open_failure_reports_the_system_error) {
    // An empty directory named after the pid is set as the device directory, so no device can be
    // found and parallel runs do not share it.
    const auto dir = std::filesystem::temp_directory_path() / ("tidegate-nodevice-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    ::setenv("TIDEGATE_DEVICE_DIR", dir.c_str(), 1);
    kvnet::driver_interface driver;
    EXPECT_FALSE(driver.start_driver());
    EXPECT_EQ(driver.get_last_error(), ENOENT);
    ::unsetenv("TIDEGATE_DEVICE_DIR");
    std::filesystem::remove_all(dir);
}

TEST_F(reference_counts, failed_registration_and_failed_statistics_close_the_device) {
    // Registration is answered with status 31, so start fails with -2 and the channel is closed.
    device.script([](const recorded_request& r) {
        return r.code == test::code_register ? scripted_reply{31, {}} : test::recording_device::willing_reply(r);
    });
    EXPECT_FALSE(driver.start_driver());
    EXPECT_EQ(driver.get_last_error(), -2);
    EXPECT_FALSE(driver.is_open());

    device.clear();
    // Now registration succeeds but the statistics start fails, giving -3. The three requests are
    // register, statistics start, and the unregister that undoes the first.
    device.script([](const recorded_request& r) {
        return r.code == test::code_start_statistics ? scripted_reply{31, {}} : test::recording_device::willing_reply(r);
    });
    EXPECT_FALSE(driver.start_driver());
    EXPECT_EQ(driver.get_last_error(), -3);
    EXPECT_FALSE(driver.is_open());
    const auto sent = device.requests();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[2].code, test::code_unregister) << "the registration is released again";
    EXPECT_EQ(device.count_of(test::code_heartbeat), 0u) << "the loop never started";
}

TEST_F(reference_counts, a_second_start_touches_nothing_and_a_restart_begins_afresh) {
    ASSERT_TRUE(driver.start_driver());
    wait_for_heartbeats(1);
    // Start registers once itself and once more through the statistics start.
    EXPECT_EQ(driver.registration_refs(), 2u);
    EXPECT_EQ(driver.statistic_ref(), 1u);
    EXPECT_EQ(device.count_of(test::code_register), 1u);
    device.clear();
    // A start on an already open channel returns true without opening again or sending anything,
    // and both counts stay as they were.
    EXPECT_TRUE(driver.start_driver());
    EXPECT_EQ(device.opens(), 1);
    EXPECT_TRUE(client_requests().empty());
    EXPECT_EQ(driver.registration_refs(), 2u);
    EXPECT_EQ(driver.statistic_ref(), 1u);

    // Stop sets both counts to 0. A second stop on the closed channel succeeds without any
    // request.
    ASSERT_TRUE(driver.stop_driver());
    EXPECT_EQ(driver.registration_refs(), 0u);
    EXPECT_EQ(driver.statistic_ref(), 0u);
    device.clear();
    EXPECT_TRUE(driver.stop_driver()) << "stopping a closed channel succeeds";
    EXPECT_TRUE(device.requests().empty());

    // A restart opens the device again and rebuilds the same counts, 2 and 1.
    ASSERT_TRUE(driver.start_driver());
    EXPECT_EQ(device.opens(), 2);
    EXPECT_EQ(driver.registration_refs(), 2u);
    EXPECT_EQ(driver.statistic_ref(), 1u);
}

TEST_F(reference_counts, statistics_and_registration_count_their_users) {
    ASSERT_TRUE(driver.start_driver());
    wait_for_heartbeats(1);
    device.clear();
    // A second statistics user only raises the count to 2, and the first stop lowers it again
    // without a request.
    EXPECT_TRUE(driver.start_statistics());
    EXPECT_EQ(driver.statistic_ref(), 2u);
    EXPECT_TRUE(driver.stop_statistics());
    EXPECT_TRUE(client_requests().empty()) << "only the last user stops the driver's statistics";

    // The last stop sends the stop request and releases the registration taken by the statistics
    // start, which leaves the one from start_driver.
    EXPECT_TRUE(driver.stop_statistics());
    auto sent = client_requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].code, test::code_stop_statistics);
    EXPECT_EQ(driver.registration_refs(), 1u) << "the statistics' own registration is released";

    device.clear();
    // With statistics off, these queries return 0, -1 or false without sending a query. Only the
    // received total writes a line to stdout.
    EXPECT_EQ(driver.get_total_sended_bytes(), 0u);
    EXPECT_EQ(driver.get_sended_bytes_by_process(1), 0u);
    process_traffic_list list{0, nullptr};
    EXPECT_EQ(driver.get_all_processes_sending_info(list), -1);
    EXPECT_FALSE(driver.stop_process_statistic_id(1));
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(driver.get_total_recved_bytes(), 0u);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "_statistic_ref ==0\n");
    EXPECT_EQ(device.count_of(test::code_query_statistics), 0u) << "no query while statistics are off";

    // The registration count goes from 1 to 2 with no request. Two releases bring it to 0, and
    // only the second sends unregister. A release at 0 sends nothing, and the next register from 0
    // sends register again.
    EXPECT_TRUE(driver.register_endpoints());
    EXPECT_EQ(driver.registration_refs(), 2u);
    EXPECT_EQ(device.count_of(test::code_register), 0u) << "a further user only counts";
    EXPECT_TRUE(driver.release_registration());
    EXPECT_TRUE(driver.release_registration());
    EXPECT_EQ(device.count_of(test::code_unregister), 1u) << "only the last user unregisters";
    EXPECT_TRUE(driver.release_registration());
    EXPECT_EQ(device.count_of(test::code_unregister), 1u);
    EXPECT_TRUE(driver.register_endpoints());
    EXPECT_EQ(device.count_of(test::code_register), 1u) << "the first user registers again";
}

TEST_F(reference_counts, the_loop_sends_changes_and_counts_tcp_rows) {
    ASSERT_TRUE(driver.start_driver());
    wait_for_heartbeats(1);
    EXPECT_EQ(driver.tcp_connection_count(), 1u);
    // With the loop stopped, each sync_endpoints call below is a single pass made here, so its
    // requests can be checked in order.
    driver.stop();  // the passes below are made by hand
    {
        // The tables are changed under fake_lock, which every fake entry point also takes.
        std::lock_guard guard(test::fake_lock());
        test::fake().tcp.push_back(test::tcp("127.0.0.1", 9000, "127.0.0.2", 80, 55));
        test::fake().udp.clear();
    }
    device.clear();
    driver.sync_endpoints();
    auto sent = device.requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].code, test::code_add) << "additions go first";
    EXPECT_EQ(test::to_hex(sent[0].input), test::to_hex(test::hex("01000000 7f000002 2328 0050 06 37000000")));
    EXPECT_EQ(sent[1].code, test::code_remove);
    EXPECT_EQ(test::to_hex(sent[1].input), test::to_hex(test::hex(std::string("01000000") + test::udp_item)));
    // The pass's TCP row count now includes the new row.
    EXPECT_EQ(driver.tcp_connection_count(), 2u);

    // Add is answered with status 28 while a UDP row appears, so the pass has an addition to send.
    // Its failure is kept as the last error.
    device.script([](const recorded_request& r) {
        return r.code == test::code_add ? scripted_reply{28, {}} : test::recording_device::willing_reply(r);
    });
    {
        std::lock_guard guard(test::fake_lock());
        test::fake().udp = {test::udp("0.0.0.0", 53, 77)};
    }
    driver.sync_endpoints();
    EXPECT_EQ(driver.get_last_error(), 28) << "a failed send is recorded and the loop goes on";
}

}  // namespace
