// How the exports read the driver's replies, and what they do without a request.
#include <cstring>

#include "channel_fixture.h"
#include "control_library/driver_channel/driver_interface.h"
#include "kvnet_manager.h"

namespace {

using test::hex;
using test::recorded_request;
using test::scripted_reply;

// The fixture has already started the channel. reply_with makes every later request get the same
// status and bytes, given as hex text in which spaces are allowed.
class reply_rules : public test::started_channel_fixture {
protected:
    void reply_with(std::uint32_t status, const std::string& output) {
        device.script([=](const recorded_request&) { return scripted_reply{status, hex(output)}; });
    }
};

// A 7-byte reply yields 0. Eight bytes are read little-endian, so 01..08 gives 0x0807060504030201.
// A non-zero status yields 0 even with eight bytes.
TEST_F(reply_rules, counters_need_eight_bytes) {
    reply_with(0, "01020304050607");
    EXPECT_EQ(get_total_sended_bytes(), 0u);
    EXPECT_EQ(get_recved_bytes_by_process(5), 0u);
    reply_with(0, "0102030405060708");
    EXPECT_EQ(get_total_sended_bytes(), 0x0807060504030201u);
    EXPECT_EQ(get_sended_bytes_by_process(5), 0x0807060504030201u);
    reply_with(5, "0102030405060708");
    EXPECT_EQ(get_total_recved_bytes(), 0u) << "a failed call yields 0";
}

TEST_F(reply_rules, process_lists_copy_whole_records_after_the_header) {
    process_traffic_info records[3];
    // Every record is filled with 0xEE, so an untouched one shows process id 0xEEEEEEEE.
    std::memset(records, 0xEE, sizeof records);
    process_traffic_list list{3, records};

    for (int length = 4; length <= 7; ++length) {
        SCOPED_TRACE(length);
        // The substring keeps length bytes of hex: two characters per byte, plus the space after
        // the first four. For example, length 5 takes 11 characters, "05000000 aa". Replies of 4
        // to 7 bytes all give the count from the first four bytes and copy no record.
        reply_with(0, std::string("05000000 aabbcc").substr(0, 2 * length + (length > 4)));
        list.count = 3;
        EXPECT_EQ(get_all_processes_sending_info(&list), 0);
        EXPECT_EQ(list.count, 5u) << "the count comes from the first four bytes";
        EXPECT_EQ(records[0].process_id, 0xEEEEEEEEu) << "nothing is copied";
    }

    // The reply is eight header bytes with count 9, then 28-byte records: process id, 16 zero
    // bytes, then an 8-byte byte count. The fourth record is cut short.
    reply_with(0, "09000000 00000000"
                  "0b000000 000000000000000000000000 0100000000000000"
                  "0c000000 000000000000000000000000 0200000000000000"
                  "0d000000 0000000000");  // a partial record is dropped
    list.count = 3;
    // Only two whole records arrived, so 2 is returned even though capacity is 3 and the header
    // says 9. list.count takes the header's 9, and the third slot stays untouched.
    EXPECT_EQ(get_all_processes_recving_info(&list), 2);
    EXPECT_EQ(list.count, 9u);
    EXPECT_EQ(records[0].process_id, 11u);
    EXPECT_EQ(records[1].bytes, 2u);
    EXPECT_EQ(records[2].process_id, 0xEEEEEEEEu);

    reply_with(0, "2a000000 00000000");
    // With no records array and count 0, the call only reads the driver's process count.
    process_traffic_list probe{0, nullptr};
    EXPECT_EQ(get_all_processes_sending_info(&probe), 0) << "capacity 0 copies nothing";
    EXPECT_EQ(probe.count, 42u) << "and learns how many processes the driver knows";

    // An empty reply gives count 0 and a return of 0.
    reply_with(0, "");
    list.count = 3;
    EXPECT_EQ(get_all_processes_sending_info(&list), 0);
    EXPECT_EQ(list.count, 0u);
}

TEST_F(reply_rules, flow_replies) {
    const auto empty = hex("00000000");
    reply_with(0, "2a000000");
    // create_net_flow returns the id, here 0x2a or 42, only for status 0 with exactly four reply
    // bytes.
    EXPECT_EQ(create_net_flow(0, 2, 0, 1, empty.data(), 0xFFFFFFFF, 100, 1000), 42);
    reply_with(0, "2a00");
    EXPECT_EQ(create_net_flow(0, 2, 0, 1, empty.data(), 0xFFFFFFFF, 100, 1000), -1) << "not exactly four bytes";
    reply_with(22, "2a000000");
    EXPECT_EQ(create_net_flow(0, 2, 0, 1, empty.data(), 0xFFFFFFFF, 100, 1000), -1);

    // These flow calls return 0 only when the status is 0 and the reply holds four bytes equal to
    // 0. Otherwise they return 1.
    reply_with(0, "00000000");
    EXPECT_EQ(destroy_net_flow(42), 0);
    EXPECT_EQ(set_net_flow_speed(42, 1, 2), 0);
    reply_with(0, "01000000");
    EXPECT_EQ(set_net_flow_prior(42, 1), 1) << "status other than 0";
    reply_with(0, "000000");
    EXPECT_EQ(set_net_flow_section_creating_speed(42, 6, 1, 2), 1) << "fewer than four bytes";
    reply_with(2, "00000000");
    EXPECT_EQ(destroy_net_flow(42), 1) << "the call failed";

    // The handled-bytes query needs eight reply bytes, while the section count needs only four.
    // Both are read little-endian.
    reply_with(0, "01020304050607");
    EXPECT_EQ(get_net_flow_handled_bytes(42), 0u);
    EXPECT_EQ(get_net_flow_udp_section_count(42), 0x04030201u) << "four bytes are enough for the section count";
    reply_with(0, "010203");
    EXPECT_EQ(get_net_flow_udp_section_count(42), 0u);
    reply_with(0, "0102030405060708");
    EXPECT_EQ(get_net_flow_handled_bytes(42), 0x0807060504030201u);
}

TEST_F(reply_rules, result_conventions_of_the_setters) {
    reply_with(0, "");
    // stop_process_statistic_id reports success as 1 and failure as 0. set_process_speed reports
    // success as 0 even with an empty reply, and it and the setters below report failure as 1.
    EXPECT_EQ(stop_process_statistic_id(3), 1) << "1 is success here";
    EXPECT_EQ(set_process_speed(0, 1, 2), 0);
    reply_with(2, "");
    EXPECT_EQ(stop_process_statistic_id(3), 0);
    EXPECT_EQ(set_process_speed(0, 1, 2), 1);
    EXPECT_EQ(set_sending_total_speed(1, 2), 1);
    EXPECT_EQ(stop_net_dispatcher(), 1);
    EXPECT_EQ(set_dropping_recving_packet_probability(10), 1);
}

TEST_F(reply_rules, refusals_without_a_request) {
    // The library refuses each call here before sending anything: process speed with first
    // argument 3, a dispatcher start with neither group enabled, a flow with no mask list or too
    // many ids, a mask change without data, and a list query without a list.
    EXPECT_EQ(set_process_speed(3, 1, 2), 1);
    EXPECT_EQ(start_net_dispatcher(0, 0, 1, 2, 3, 2, 0, 1, 2, 3), 1) << "no group has enable 1";
    EXPECT_EQ(create_net_flow(0, 2, 0, 1, nullptr, 1, 2, 3), -1) << "no mask list";
    const auto too_many = hex("fd000000");  // 253 ids do not fit the record buffer
    EXPECT_EQ(create_net_flow(0, 2, 0, 1, too_many.data(), 1, 2, 3), -1);
    EXPECT_EQ(insert_net_flow_mask_item(1, 0, nullptr), 1);
    EXPECT_EQ(get_all_processes_sending_info(nullptr), -1);
    EXPECT_TRUE(client_requests().empty());
}

TEST_F(reply_rules, the_dispatcher_sends_the_drop_value_only_with_the_second_group) {
    EXPECT_EQ(start_net_dispatcher(1, 5, 1, 2, 3, 0, 0, 0, 0, 0), 0);
    auto sent = client_requests();
    ASSERT_EQ(sent.size(), 1u) << "first group alone: no drop value";
    // Traced: with only the first group enabled there is one request. It holds 01000000, then a
    // word whose first byte is the group index 00 and whose second byte is the group's second
    // argument 5, then the remaining arguments 1, 2 and 3.
    EXPECT_EQ(test::to_hex(sent[0].input), "01000000" "00050000" "01000000" "02000000" "03000000");

    device.clear();
    EXPECT_EQ(start_net_dispatcher(0, 0, 0, 0, 0, 1, 6, 4, 5, 6), 0);
    sent = client_requests();
    ASSERT_EQ(sent.size(), 2u);
    // With only the second group, the index byte is 01 and the value is 6, and a second request
    // sets the drop value.
    EXPECT_EQ(test::to_hex(sent[0].input), "01000000" "01060000" "04000000" "05000000" "06000000");
    EXPECT_EQ(sent[1].code, test::code_set_drop);

    device.clear();
    reply_with(22, "");
    // Both groups are enabled but the start is answered with 22, so 1 is returned and nothing more
    // is sent.
    EXPECT_EQ(start_net_dispatcher(1, 0, 1, 2, 3, 1, 0, 4, 5, 6), 1);
    EXPECT_EQ(client_requests().size(), 1u) << "no drop value after a failed start";
}

// The device exists but the channel was never started. Each export returns its failure value, the
// device is never opened, and no request is recorded.
TEST(closed_channel, every_export_fails_without_a_request) {
    test::recording_device device;
    const auto empty = hex("00000000");
    process_traffic_info record{};
    process_traffic_list list{1, &record};
    ::testing::internal::CaptureStdout();
    // This is the only export that writes a line on a closed channel.
    EXPECT_EQ(get_total_recved_bytes(), 0u);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "INVALID_HANDLE_VALUE\n");
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(get_total_sended_bytes(), 0u);
    EXPECT_EQ(get_sended_bytes_by_process(1), 0u);
    EXPECT_EQ(get_recved_bytes_by_process(1), 0u);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << "only the received total writes its line";
    EXPECT_EQ(get_all_processes_sending_info(&list), -1);
    EXPECT_EQ(get_all_processes_recving_info(&list), -1);
    EXPECT_EQ(stop_process_statistic_id(1), 0);
    EXPECT_EQ(set_process_speed(0, 1, 2), 1);
    EXPECT_EQ(set_sending_total_speed(1, 2), 1);
    EXPECT_EQ(set_recving_total_speed(1, 2), 1);
    EXPECT_EQ(set_dropping_recving_packet_probability(1), 1);
    EXPECT_EQ(start_net_dispatcher(1, 0, 1, 2, 3, 1, 0, 1, 2, 3), 1);
    EXPECT_EQ(stop_net_dispatcher(), 1);
    EXPECT_EQ(create_net_flow(0, 2, 0, 1, empty.data(), 1, 2, 3), -1);
    EXPECT_EQ(destroy_net_flow(1), 1);
    EXPECT_EQ(set_net_flow_speed(1, 1, 1), 1);
    EXPECT_EQ(set_net_flow_prior(1, 1), 1);
    EXPECT_EQ(set_net_flow_section_creating_speed(1, 6, 1, 1), 1);
    EXPECT_EQ(insert_net_flow_mask_item(1, 0, empty.data()), 1);
    EXPECT_EQ(remove_net_flow_mask_item(1, 0, empty.data()), 1);
    EXPECT_EQ(get_net_flow_handled_bytes(1), 0u);
    EXPECT_EQ(get_net_flow_udp_section_count(1), 0u);
    // stop_driver returns 0, its success value, on a closed channel.
    EXPECT_EQ(stop_driver(), 0) << "stopping a closed channel succeeds";
    EXPECT_EQ(device.opens(), 0);
    EXPECT_TRUE(device.requests().empty());
}

}  // namespace
