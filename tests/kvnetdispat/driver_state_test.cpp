// The stand-in's request handling: validation, per-client state, counters and flows.
#include <cerrno>

#include "state_fixture.h"

namespace {

using test::answer;

// Control codes that the state fixture sends. `query_statistics` selects its answer with a 4-byte
// kind: 0 to 3 are totals and per-process counts, 4 and 5 are process lists, and 6 drops an id.
// `inject`, `registrations` and `list_flows` answer only the root client.
constexpr std::uint32_t register_endpoints = 0x12D000, unregister_endpoints = 0x12D004, add_endpoints = 0x12D008,
                        remove_endpoints = 0x12D00C, heartbeat = 0x12D040, start_statistics = 0x12CC58,
                        stop_statistics = 0x12CC5C, query_statistics = 0x12CC60, process_speed = 0x12CC64,
                        total_speed = 0x12CC90, start_dispatcher = 0x12CC9C, stop_dispatcher = 0x12CCA0,
                        create_flow = 0x12CCA4, destroy_flow = 0x12CCC0, flow_speed = 0x12CCC4, flow_prior = 0x12CCC8,
                        flow_sections = 0x12CCCC, query_flow = 0x12CCD0, insert_mask = 0x12CCD4,
                        remove_mask = 0x12CCD8, drop_probability = 0x12CCDC, inject = 0x12DFC0,
                        registrations = 0x12DFC4, list_flows = 0x12DFC8;

// Endpoint items: TCP 10.0.0.2:80 from local port 1000 (pid 0x10); UDP port 53 (pid 0x20).
const std::string tcp_item = "0a000002 03e8 0050 06 10000000";
// Each item is 13 bytes: a 4-byte address, two 2-byte ports in wire order, a protocol byte (06 or
// 11; 01 is rejected) and a 4-byte pid.
const std::string udp_item = "00000000 0035 0000 11 20000000";

// `make_flow` gives tests a valid flow to aim requests at; `user`, `root`, `send`, `snapshot` and
// `state` come from the state fixture.
class driver_state_test : public test::state_fixture {
protected:
    // A flow of `client` over process ids 0x10 and 0x11 in the send direction.
    std::uint32_t make_flow(kvnetdispat::client_id client) {
        // The header cuts each of its first four fields to a byte, then gives the rate fields,
        // then a mask of count 2 with ids 0x10 and 0x11. The answer is the 4-byte flow id.
        const answer a = send(client, create_flow, "00020001 ffffffff 64000000 e8030000 02000000 10000000 11000000", 4);
        EXPECT_EQ(a.status, 0u);
        // Only the answer's first byte is parsed, and the tests rebuild the id as that byte
        // followed by three zeros.
        return static_cast<std::uint32_t>(std::stoul(a.output.substr(0, 2), nullptr, 16));
    }
};

// Registration, started statistics and a flow are set up first, so each rejected request has state
// it could wrongly change.
TEST_F(driver_state_test, malformed_requests_get_an_error_and_change_nothing) {
    ASSERT_EQ(send(user, register_endpoints, "01000000" + tcp_item).status, 0u);
    ASSERT_EQ(send(user, start_statistics, "").status, 0u);
    const std::uint32_t flow = make_flow(user);
    const std::string flow_id = test::to_hex({static_cast<std::uint8_t>(flow), 0, 0, 0});
    struct bad_request {
        const char* name;
        std::uint32_t code;
        std::string input;
        std::uint32_t capacity;
        std::uint32_t status;
    };
    // 253 ids make 16 + 4 + 253 × 4 = 1032 bytes, four past the 1028-byte record that 252 ids fill
    // exactly.
    const std::string ids_253 = "fd000000" + std::string(253 * 8, '0');
    // Shape errors answer EINVAL, unknown flows, ids or counters ENOENT, an unknown code ENOTTY,
    // and root-only codes from `user` EPERM. "flow id with no room" is refused because capacity 3
    // cannot hold the 4-byte id.
    const std::vector<bad_request> cases = {
        {"count larger than the items", register_endpoints, "02000000" + tcp_item, 0, EINVAL},
        {"a byte after the items", add_endpoints, "01000000" + udp_item + "00", 0, EINVAL},
        {"no count at all", remove_endpoints, "0100", 0, EINVAL},
        {"unknown protocol", register_endpoints, "01000000 00000000 0035 0000 01 20000000", 0, EINVAL},
        {"unregister with input", unregister_endpoints, "00", 0, EINVAL},
        {"heartbeat with input", heartbeat, "00", 0, EINVAL},
        {"stop statistics with input", stop_statistics, "00000000", 0, EINVAL},
        {"statistics query of 7 bytes", query_statistics, "00000000 000000", 8, EINVAL},
        {"statistics kind 7", query_statistics, "07000000 00000000", 8, EINVAL},
        {"statistic id never counted", query_statistics, "06000000 39300000", 0, ENOENT},
        {"process speed kind 3", process_speed, "03000000 01000000 02000000", 0, EINVAL},
        {"process speed of 11 bytes", process_speed, "00000000 01000000 020000", 0, EINVAL},
        {"total speed direction 2", total_speed, "02000000 01000000 02000000", 0, EINVAL},
        {"dispatcher count 0", start_dispatcher, "00000000", 0, EINVAL},
        {"dispatcher count 3", start_dispatcher, "03000000" + std::string(96, '0'), 0, EINVAL},
        {"dispatcher count 2 with one group", start_dispatcher, "02000000 00000000 01000000 02000000 03000000", 0, EINVAL},
        {"dispatcher direction twice", start_dispatcher,
         "02000000 00000000 01000000 02000000 03000000 00000000 01000000 02000000 03000000", 0, EINVAL},
        {"stop dispatcher with input", stop_dispatcher, "01", 0, EINVAL},
        {"drop value of 3 bytes", drop_probability, "0e0000", 0, EINVAL},
        {"flow header cut short", create_flow, "00020001 ffffffff 64000000 e8030000 0200", 4, EINVAL},
        {"flow mask count does not match", create_flow, "00020001 ffffffff 64000000 e8030000 02000000 10000000", 4, EINVAL},
        {"flow mask larger than the record buffer", create_flow, "00020001 ffffffff 64000000 e8030000" + ids_253, 4, EINVAL},
        {"flow direction 2", create_flow, "02020001 ffffffff 64000000 e8030000 00000000", 4, EINVAL},
        {"flow id with no room for it", create_flow, "00020001 ffffffff 64000000 e8030000 00000000", 3, EINVAL},
        {"destroy an unknown flow", destroy_flow, "63000000", 4, ENOENT},
        {"destroy with a short id", destroy_flow, "630000", 4, EINVAL},
        {"speed of an unknown flow", flow_speed, "63000000 01000000 02000000", 4, ENOENT},
        {"priority record too long", flow_prior, flow_id + "0100", 4, EINVAL},
        {"section speed for protocol 1", flow_sections, flow_id + "01 00000000 e8030000", 4, EINVAL},
        {"query selector 2", query_flow, "01" + flow_id + "02", 8, EINVAL},
        {"query without the leading 1", query_flow, "00" + flow_id + "00", 8, EINVAL},
        {"query of an unknown flow", query_flow, "01 63000000 00", 8, ENOENT},
        {"mask kind other than the flow's", insert_mask, flow_id + "01 ffffffff 3e80 ffff 11", 4, EINVAL},
        {"process id mask of 10 bytes", insert_mask, flow_id + "00 1200000000", 4, EINVAL},
        {"remove an id that is not there", remove_mask, flow_id + "00 99000000", 4, ENOENT},
        {"unknown control code", 0x12CC00, "", 0, ENOTTY},
        {"injection from a non-root client", inject, "10000000 00000000 0010000000000000", 0, EPERM},
        {"registrations for a non-root client", registrations, "", 64, EPERM},
    };
    // Each case compares the client's snapshot before and after, and demands an empty output along
    // with the expected errno.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = snapshot(user);
        const answer a = send(user, c.code, c.input, c.capacity);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.output, "") << "a failed request carries no output";
        // Any field that a failing handler touches before it validates would show up here as a
        // changed snapshot.
        EXPECT_EQ(snapshot(user), before);
    }
}

// The ids 1 to 252 are written little-endian, so 252 becomes "fc000000".
TEST_F(driver_state_test, a_full_mask_takes_no_more_entries) {
    std::string ids;
    for (int i = 1; i <= 252; ++i) ids += test::to_hex({static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8), 0, 0});
    const answer created = send(user, create_flow, "00020001 ffffffff 64000000 e8030000 fc000000" + ids, 4);
    // 16-byte header + 4-byte count + 252 × 4 = 1028.
    ASSERT_EQ(created.status, 0u) << "252 ids fill the 1028-byte record exactly";
    // `created.output` is the flow id in hex, reused as the request prefix; a 253rd id is refused
    // with EINVAL.
    EXPECT_EQ(send(user, insert_mask, created.output + "00 ffff0000", 4).status, static_cast<std::uint32_t>(EINVAL));
}

// Counters injected before start are queried only after it. Queries answer ENODATA until start and
// again after stop.
TEST_F(driver_state_test, statistics_answer_only_after_start) {
    EXPECT_EQ(send(user, query_statistics, "00000000 00000000", 8).status, static_cast<std::uint32_t>(ENODATA));
    // An injection is a pid, a direction (0 send, 1 receive) and an 8-byte little-endian count.
    ASSERT_EQ(send(root, inject, "10000000 00000000 0010000000000000").status, 0u);
    ASSERT_EQ(send(root, inject, "10000000 01000000 0001000000000000").status, 0u);
    // Pid 0 belongs to no process, so the total received is 0x100 + 2 = 0x102, which reads back as
    // "0201000000000000".
    ASSERT_EQ(send(root, inject, "00000000 01000000 0200000000000000").status, 0u);  // no process: totals only
    ASSERT_EQ(send(user, start_statistics, "").status, 0u);
    EXPECT_EQ(send(user, query_statistics, "00000000 00000000", 8).output, "0010000000000000");
    EXPECT_EQ(send(user, query_statistics, "01000000 00000000", 8).output, "0201000000000000");
    EXPECT_EQ(send(user, query_statistics, "02000000 10000000", 8).output, "0010000000000000");
    EXPECT_EQ(send(user, query_statistics, "03000000 10000000", 8).output, "0001000000000000");
    // A pid with no counts answers zeros, not ENOENT.
    EXPECT_EQ(send(user, query_statistics, "03000000 11000000", 8).output, "0000000000000000");
    // Capacity 4 cuts the 8-byte answer to its first 4 bytes.
    EXPECT_EQ(send(user, query_statistics, "00000000 00000000", 4).output, "00100000") << "cut to the capacity";
    ASSERT_EQ(send(user, stop_statistics, "").status, 0u);
    EXPECT_EQ(send(user, query_statistics, "00000000 00000000", 8).status, static_cast<std::uint32_t>(ENODATA));
}

// A list answer is a 4-byte count, 4 zero bytes, then 24-byte records: pid, 12 zero bytes and an
// 8-byte count. Registered 0x20 appears with a zero count, and unregistered but counted 0x30
// appears too.
TEST_F(driver_state_test, process_lists_hold_registered_and_counted_processes) {
    ASSERT_EQ(send(user, register_endpoints, "02000000" + tcp_item + udp_item).status, 0u);
    ASSERT_EQ(send(root, inject, "30000000 00000000 0500000000000000").status, 0u);
    ASSERT_EQ(send(root, inject, "10000000 00000000 0700000000000000").status, 0u);
    ASSERT_EQ(send(user, start_statistics, "").status, 0u);
    EXPECT_EQ(send(user, query_statistics, "04000000 00000000", 8 + 3 * 24).output,
              test::to_hex(test::hex("03000000 00000000"
                                     "10000000 000000000000000000000000 0700000000000000"
                                     "20000000 000000000000000000000000 0000000000000000"
                                     "30000000 000000000000000000000000 0500000000000000")));
    // Capacity 8 + 24 + 10 fits one record, and the partial 10 bytes are dropped while the count
    // still says 3.
    EXPECT_EQ(send(user, query_statistics, "05000000 00000000", 8 + 24 + 10).output,
              test::to_hex(test::hex("03000000 00000000 10000000 000000000000000000000000 0000000000000000")))
        << "only whole records that fit; the count tells how many exist";
    EXPECT_EQ(send(user, query_statistics, "04000000 00000000", 8).output, "0300000000000000");

    // Kind 6 with capacity 0 drops pid 0x30's row. The list count falls from 3 to 2, while the
    // total stays 5 + 7 = 0x0c.
    EXPECT_EQ(send(user, query_statistics, "06000000 30000000", 0).status, 0u) << "drop the counts of 0x30";
    EXPECT_EQ(send(user, query_statistics, "04000000 00000000", 8).output, "0200000000000000");
    EXPECT_EQ(send(user, query_statistics, "00000000 00000000", 8).output, "0c00000000000000")
        << "the totals keep what was counted";
}

TEST_F(driver_state_test, endpoints_are_registered_added_removed_and_released_with_the_client) {
    // Ports and addresses are passed in the byte order they have in the items, so port 53 is
    // 0x3500.
    const auto owner = [&](std::uint16_t port_be) { return state.endpoints().udp_owner(port_be); };
    ASSERT_EQ(send(user, register_endpoints, "01000000" + udp_item).status, 0u);
    EXPECT_EQ(owner(0x3500), 0x20u);
    ASSERT_EQ(send(user, add_endpoints, "01000000" + tcp_item).status, 0u);
    EXPECT_EQ(state.endpoints().tcp_owner(0xe803, 0x0200000a, 0x5000), 0x10u);
    EXPECT_EQ(state.endpoints().tcp_owner(0xe803, 0x0300000a, 0x5000), 0u) << "another remote end";
    ASSERT_EQ(send(user, remove_endpoints, "01000000" + udp_item).status, 0u);
    EXPECT_EQ(owner(0x3500), 0u);
    ASSERT_EQ(send(user, register_endpoints, "01000000" + udp_item).status, 0u);
    // Re-registering only the UDP item drops the TCP item added earlier, leaving one endpoint.
    EXPECT_EQ(state.endpoints().size(), 1u) << "a registration replaces the client's endpoints";

    // Another client names the same endpoint; it stays known until both let go.
    ASSERT_EQ(send(root, add_endpoints, "01000000" + udp_item).status, 0u);
    // `user` letting go leaves `root`'s added copy, so port 53 keeps owner 0x20.
    ASSERT_EQ(send(user, unregister_endpoints, "").status, 0u);
    EXPECT_EQ(owner(0x3500), 0x20u);
    const answer listed = send(root, registrations, "", 64);
    EXPECT_EQ(listed.output, test::to_hex(test::hex("02000000 00000000 01000000" + udp_item)));
    // Closing a client releases its endpoints as unregister does, and only `user` remains a
    // client.
    state.close_client(root);
    EXPECT_EQ(owner(0x3500), 0u);
    EXPECT_EQ(state.client_count(), 1u);
}

// Flows can be reached only by their owner; a successful flow edit answers four zero bytes.
TEST_F(driver_state_test, flows_belong_to_their_client_and_go_with_it) {
    const std::uint32_t flow = make_flow(user);
    const std::string id = test::to_hex({static_cast<std::uint8_t>(flow), 0, 0, 0});
    EXPECT_EQ(send(root, destroy_flow, id, 4).status, static_cast<std::uint32_t>(ENOENT)) << "another client's flow";
    EXPECT_EQ(send(user, flow_speed, id + "e8030000 64000000", 4).output, "00000000");
    EXPECT_EQ(send(user, flow_prior, id + "03", 4).output, "00000000");
    EXPECT_EQ(send(user, flow_sections, id + "11 00000000 e8030000", 4).output, "00000000");
    EXPECT_EQ(send(user, insert_mask, id + "00 12000000", 4).output, "00000000");
    EXPECT_EQ(send(user, remove_mask, id + "00 11000000", 4).output, "00000000");
    const auto& f = state.flows().all().at(flow);
    // The rate is the first value of the speed request (1000), and the priority is the single byte
    // 03.
    EXPECT_EQ(f.rate, 1000u);
    EXPECT_EQ(f.priority, 3);
    EXPECT_EQ(f.udp_sections.count, 0u);
    // Inserting 0x12 and removing 0x11 turns the mask {0x10, 0x11} into {0x10, 0x12}.
    EXPECT_EQ(f.process_ids, (std::set<std::uint32_t>{0x10, 0x12}));

    ASSERT_EQ(send(root, inject, "12000000 00000000 0004000000000000").status, 0u);
    ASSERT_EQ(send(root, inject, "12000000 01000000 0001000000000000").status, 0u);  // other direction
    ASSERT_EQ(send(root, inject, "11000000 00000000 0001000000000000").status, 0u);  // removed from the mask
    // Only 0x12's send-direction 0x400 counts toward the flow; the receive count and removed 0x11
    // do not. Selector 01 answers a 4-byte zero count of UDP sections.
    EXPECT_EQ(send(user, query_flow, "01" + id + "00", 8).output, "0004000000000000");
    EXPECT_EQ(send(user, query_flow, "01" + id + "01", 8).output, "00000000");

    // A pattern flow (kind 1) whose mask entries are 9-byte patterns, added and removed by their
    // bytes.
    const answer patterns = send(user, create_flow, "00020101 ffffffff 64000000 204e0000 01000000 ffffffff3e80ffff11", 4);
    ASSERT_EQ(patterns.status, 0u);
    EXPECT_EQ(send(user, insert_mask, patterns.output + "01 ffffffff 3e81 ffff 11", 4).status, 0u);
    EXPECT_EQ(send(user, remove_mask, patterns.output + "01 ffffffff 3e80 ffff 11", 4).status, 0u);

    EXPECT_EQ(send(user, destroy_flow, id, 4).output, "00000000");
    EXPECT_EQ(send(user, destroy_flow, id, 4).status, static_cast<std::uint32_t>(ENOENT));
    // The pattern flow is left; closing `user` removes it with the client.
    EXPECT_EQ(state.flow_count(), 1u);
    state.close_client(user);
    EXPECT_EQ(state.flow_count(), 0u);
}

// Each setting is stored on the sending client only, as `root`'s empty dispatcher list shows.
TEST_F(driver_state_test, settings_are_kept_per_client) {
    EXPECT_EQ(send(user, start_dispatcher, "02000000 00000000 ffffffff 64000000 d0070000 01000000 ffffffff c8000000 204e0000").status, 0u);
    EXPECT_EQ(send(user, drop_probability, "0e000000").status, 0u);
    EXPECT_EQ(send(user, total_speed, "01000000 22000000 11000000").status, 0u);
    EXPECT_EQ(send(user, process_speed, "02000000 10000000 00040000").status, 0u);
    EXPECT_EQ(send(user, heartbeat, "").status, 0u);
    const auto* c = state.client(user);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->dispatcher.size(), 2u);
    EXPECT_EQ(c->drop_probability, 14u);
    ASSERT_TRUE(c->total_speed[1].has_value());
    // The total speed request carries 0x22 then 0x11, and the state stores 0x11 as `value_a`.
    EXPECT_EQ(c->total_speed[1]->value_a, 0x11u) << "value B travels first";
    EXPECT_EQ(c->heartbeats, 1u);
    EXPECT_EQ(state.client(root)->dispatcher.size(), 0u);
    EXPECT_EQ(send(user, stop_dispatcher, "").status, 0u);
    EXPECT_TRUE(state.client(user)->dispatcher.empty());
    // Requests from an id that is not a client answer ENOENT.
    EXPECT_EQ(send(99, heartbeat, "").status, static_cast<std::uint32_t>(ENOENT)) << "no such client";
}

}  // namespace

namespace {

// Reuses the fixture from the namespace above.
TEST_F(driver_state_test, flow_listing_is_for_root_and_shows_settings_masks_and_the_owners_drop) {
    const std::uint32_t flow = make_flow(user);
    const std::string id = test::to_hex({static_cast<std::uint8_t>(flow), 0, 0, 0});
    EXPECT_EQ(send(user, list_flows, "", 256).status, static_cast<std::uint32_t>(EPERM));
    // The section request sets protocol 06 with the values 1 and 0x32, which the listing then
    // repeats.
    ASSERT_EQ(send(user, flow_sections, id + "06 01000000 32000000", 4).status, 0u);
    ASSERT_EQ(send(user, drop_probability, "0c000000").status, 0u);
    // The listing is a 4-byte count, then per flow its id and settings, the owner's drop value
    // 0x0c and its mask: count 2 followed by 0x10 and 0x11.
    EXPECT_EQ(send(root, list_flows, "", 256).output,
              "01000000" + id + "0000" "ffffffff" "64000000" "01000000" "32000000" "ffffffff" "00000000" "0c000000"
              "02000000" "10000000" "11000000");
    // Capacity 20 is too small for this flow's record, so the listing counts 0 and carries no
    // record.
    EXPECT_EQ(send(root, list_flows, "", 20).output, "00000000") << "a flow that does not fit is left out";
}

}  // namespace
