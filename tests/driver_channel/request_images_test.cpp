// The byte image of every request the exports send.
#include <cstring>
#include <functional>

#include "channel_fixture.h"
#include "control_library/driver_channel/driver_interface.h"
#include "kvnet_manager.h"

namespace {

using test::hex;
using test::to_hex;

// Each test reuses the started fixture's fake `device` and its `client_requests()` reader, so a
// case sees only what its own call sent after `device.clear()`.
class request_images : public test::started_channel_fixture {};

// One export call, paired with the control code, the hex input image and the output capacity that
// its single request must carry.
struct image_case {
    const char* name;
    std::function<void()> call;
    std::uint32_t code;
    const char* input;
    // Output room the request offers: 0 where no answer is read, 8 for an 8-byte count, and 8 + 3
    // * 24 for the list header plus three 24-byte records.
    std::uint32_t capacity;
};

// Builds a process-id mask as a 4-byte count followed by each id as 4 bytes, copied in host order:
// {7, 8} gives 12 bytes, and {} gives the zero count alone, which the empty-mask case needs.
std::vector<std::uint8_t> mask_of_ids(std::vector<std::uint32_t> ids) {
    std::vector<std::uint8_t> list(4 + 4 * ids.size());
    const auto count = static_cast<std::uint32_t>(ids.size());
    std::memcpy(list.data(), &count, 4);
    if (!ids.empty()) std::memcpy(list.data() + 4, ids.data(), 4 * ids.size());
    return list;
}

// Two 12-byte slots whose alignment bytes must never travel.
std::vector<std::uint8_t> mask_of_two_patterns() {
    // Count 2, then two 12-byte slots. The last three bytes of each slot are the alignment bytes,
    // so the create-flow case expects 16 header bytes + 4 count bytes + 2 × 9 = 38.
    return hex("02000000" "ffffffff 3e80 ffff 11 aaaaaa" "0a000001 3e81 ffff 11 bbbbbb");
}

TEST_F(request_images, every_request_kind_matches_its_literal_image) {
    // The records stay uninitialised because only the list's count 3 reaches the request, as its
    // capacity of 8 + 3 * 24.
    process_traffic_info records[3];
    process_traffic_list three{3, records};
    // A list of count 0 with no records still asks for the 8-byte header.
    process_traffic_list none{0, nullptr};
    const auto ids = mask_of_ids({7, 8});
    const auto patterns = mask_of_two_patterns();
    const auto empty = mask_of_ids({});
    // It travels as its 4 little-endian bytes, "0b0a0000", after the flow id and kind byte.
    const std::uint32_t pid_entry = 0x0A0B;
    // A full 12-byte slot, of which the remove request carries only the first 9 bytes.
    const auto pattern_slot = hex("ffffffff 3e80 ffff 11 cccccc");

    // In the create-flow images, each of the first four arguments is cut to its low byte: (0x100,
    // 0x202, 1, 0x301) gives "00020101". Priority likewise keeps only 03 of 0x103. The total speed
    // sends B (0x22) before A (0x11). Handled bytes and UDP sections share one code and differ in
    // their trailing selector byte and capacity.
    const std::vector<image_case> cases = {
        {"total sent", [] { get_total_sended_bytes(); }, 0x12CC60, "00000000 00000000", 8},
        {"total received", [] { get_total_recved_bytes(); }, 0x12CC60, "01000000 00000000", 8},
        {"sent by process", [] { get_sended_bytes_by_process(0x01020304); }, 0x12CC60, "02000000 04030201", 8},
        {"received by process", [] { get_recved_bytes_by_process(7); }, 0x12CC60, "03000000 07000000", 8},
        {"sending list", [&] { get_all_processes_sending_info(&three); }, 0x12CC60, "04000000 00000000", 8 + 3 * 24},
        {"receiving list, capacity 0", [&] { get_all_processes_recving_info(&none); }, 0x12CC60, "05000000 00000000", 8},
        {"drop statistic id", [] { stop_process_statistic_id(9); }, 0x12CC60, "06000000 09000000", 0},
        {"process speed", [] { set_process_speed(2, 0x1000, 0x2000); }, 0x12CC64, "02000000 00100000 00200000", 0},
        {"sending total speed: B before A", [] { set_sending_total_speed(0x11, 0x22); }, 0x12CC90, "00000000 22000000 11000000", 0},
        {"receiving total speed", [] { set_recving_total_speed(0x11, 0x22); }, 0x12CC90, "01000000 22000000 11000000", 0},
        {"drop probability", [] { set_dropping_recving_packet_probability(50); }, 0x12CCDC, "32000000", 0},
        {"stop dispatcher", [] { stop_net_dispatcher(); }, 0x12CCA0, "", 0},
        {"create flow, two process ids (28 bytes)", [&] { create_net_flow(0, 2, 0, 1, ids.data(), 0xFFFFFFFF, 100, 1000); },
         0x12CCA4, "00020001 ffffffff 64000000 e8030000 02000000 07000000 08000000", 4},
        {"create flow, two patterns (38 bytes)", [&] { create_net_flow(0x100, 0x202, 1, 0x301, patterns.data(), 0xFFFFFFFF, 100, 20000); },
         0x12CCA4, "00020101 ffffffff 64000000 204e0000 02000000 ffffffff3e80ffff11 0a0000013e81ffff11", 4},
        {"create flow, empty mask (20 bytes)", [&] { create_net_flow(1, 2, 0, 0, empty.data(), 0xFFFFFFFF, 1000, 1000); },
         0x12CCA4, "01020000 ffffffff e8030000 e8030000 00000000", 4},
        {"destroy flow", [] { destroy_net_flow(7); }, 0x12CCC0, "07000000", 4},
        {"flow speed", [] { set_net_flow_speed(7, 1000, 100); }, 0x12CCC4, "07000000 e8030000 64000000", 4},
        {"flow priority (low byte)", [] { set_net_flow_prior(7, 0x103); }, 0x12CCC8, "07000000 03", 4},
        {"section creating speed", [] { set_net_flow_section_creating_speed(7, 17, 0, 1000); }, 0x12CCCC, "07000000 11 00000000 e8030000", 4},
        {"insert process id", [&] { insert_net_flow_mask_item(7, 0, &pid_entry); }, 0x12CCD4, "07000000 00 0b0a0000", 4},
        {"remove pattern (first 9 bytes of the slot)", [&] { remove_net_flow_mask_item(7, 1, pattern_slot.data()); }, 0x12CCD8,
         "07000000 01 ffffffff3e80ffff11", 4},
        {"handled bytes", [] { get_net_flow_handled_bytes(7); }, 0x12CCD0, "01 07000000 00", 8},
        {"UDP sections", [] { get_net_flow_udp_section_count(7); }, 0x12CCD0, "01 07000000 01", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        device.clear();
        c.call();
        const auto sent = client_requests();
        // `ASSERT_EQ` inside the loop ends the whole test, so a case that sends no request or
        // several hides every later case.
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].code, c.code);
        EXPECT_EQ(to_hex(sent[0].input), to_hex(hex(c.input)));
        EXPECT_EQ(sent[0].capacity, c.capacity);
    }
}

// One call yields two requests: the count 2 with two 16-byte groups whose first bytes are 00 and
// 01, then a drop request whose value 14 comes from no argument.
TEST_F(request_images, the_gui_dispatcher_start_sends_both_groups_then_the_drop_value_14) {
    EXPECT_EQ(start_net_dispatcher(1, 0, 0xFFFFFFFF, 100, 2000, 1, 0, 0xFFFFFFFF, 200, 20000), 0);
    const auto sent = client_requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].code, test::code_start_dispatcher);
    EXPECT_EQ(to_hex(sent[0].input), to_hex(hex("02000000"
                                                "00 00 0000 ffffffff 64000000 d0070000"
                                                "01 00 0000 ffffffff c8000000 204e0000")));
    EXPECT_EQ(sent[1].code, test::code_set_drop);
    EXPECT_EQ(to_hex(sent[1].input), "0e000000");
}

using start_and_stop_images = test::channel_fixture;

// The plain fixture is not started, so `driver_interface::start_driver` produces the whole opening
// sequence. That sequence is register, start statistics, the loop's add and a heartbeat, and
// `wait_for_heartbeats(1)` waits for the first loop pass.
TEST_F(start_and_stop_images, start_registers_the_full_list_and_stop_releases_it) {
    kvnet::driver_interface driver;
    ASSERT_TRUE(driver.start_driver());
    wait_for_heartbeats(1);
    const auto all = device.requests();
    // At least four, because more heartbeats may arrive before the list is read.
    ASSERT_GE(all.size(), 4u);
    EXPECT_EQ(all[0].code, test::code_register);
    EXPECT_EQ(to_hex(all[0].input), to_hex(hex(std::string("02000000") + test::tcp_item + test::udp_item)));
    EXPECT_EQ(all[1].code, test::code_start_statistics);
    EXPECT_TRUE(all[1].input.empty());
    // The loop's first pass reports every endpoint as added although they were registered.
    EXPECT_EQ(all[2].code, test::code_add);
    EXPECT_EQ(to_hex(all[2].input), to_hex(all[0].input));
    EXPECT_EQ(all[3].code, test::code_heartbeat);
    EXPECT_TRUE(all[3].input.empty());

    // Clearing here leaves only the stop sequence to check: stop statistics, then unregister, both
    // with empty input.
    device.clear();
    EXPECT_TRUE(driver.stop_driver());
    const auto sent = client_requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].code, test::code_stop_statistics);
    EXPECT_EQ(sent[1].code, test::code_unregister);
    EXPECT_TRUE(sent[0].input.empty() && sent[1].input.empty());
}

}  // namespace
