// The tracker of connection tables, over a stand-in iphlpapi.dll.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "control_library/driver_channel/connection_table.h"
#include "fake_iphlpapi.h"
#include "recording_device.h"

namespace {

using platform::tcp_row_owner_pid;
using platform::udp_row_owner_pid;
using test::fake;
using test::tcp;
using test::udp;

std::string describe(const kvnet::endpoint_item& e) {
    char text[96];
    std::snprintf(text, sizeof text, "%s %08x:%u>%u pid %u", e.protocol == 6 ? "tcp" : "udp", ntohl(e.remote_address),
                  ntohs(e.local_port), ntohs(e.remote_port), e.process_id);
    return text;
}

std::vector<std::string> describe(const std::vector<kvnet::endpoint_item>& items) {
    std::vector<std::string> texts;
    for (const auto& e : items) texts.push_back(describe(e));
    return texts;
}

// Each test starts from a newly installed module that offers both the older and the extended table
// calls, with empty tables, and the module is removed afterwards. Tests that need other entry
// points install again, which also resets fake().
class connection_table_test : public ::testing::Test {
protected:
    void SetUp() override { test::install_fake_iphlpapi(true, true); }
    void TearDown() override { test::remove_fake_iphlpapi(); }
};

// One scenario: the tables before and after the change, and the descriptions expected from the
// second pass, added and removed. The expected order is TCP rows in table order, then UDP rows.
struct merge_case {
    const char* name;
    std::vector<tcp_row_owner_pid> before_tcp, after_tcp;
    std::vector<udp_row_owner_pid> before_udp, after_udp;
    std::vector<std::string> added, removed;
};

TEST_F(connection_table_test, global_difference_reports_additions_and_removals_only) {
    const auto a = tcp("10.0.0.1", 1000, "203.0.113.10", 80, 11);
    const auto b = tcp("10.0.0.1", 2000, "203.0.113.10", 80, 12);
    const auto c = tcp("10.0.0.1", 3000, "203.0.113.10", 443, 13);
    // These are the same endpoint as a with only the owner pid or only the state changed. Their
    // cases expect no report, so neither field makes two rows differ.
    auto a_other_owner = a;
    a_other_owner.owning_pid = 99;
    auto a_other_state = a;
    a_other_state.state = 11;
    const auto u1 = udp("0.0.0.0", 53, 21);
    const auto u2 = udp("0.0.0.0", 5353, 22);
    const std::vector<merge_case> cases = {
        {"no change", {a, b}, {a, b}, {u1}, {u1}, {}, {}},
        {"owner change is not reported", {a, b}, {a_other_owner, b}, {}, {}, {}, {}},
        {"state change is not reported", {a, b}, {a_other_state, b}, {}, {}, {}, {}},
        {"added at the front", {b, c}, {a, b, c}, {}, {}, {"tcp cb00710a:1000>80 pid 11"}, {}},
        {"added at the end", {a, b}, {a, b, c}, {u1}, {u1, u2}, {"tcp cb00710a:3000>443 pid 13", "udp 00000000:5353>0 pid 22"}, {}},
        {"removed at the front", {a, b, c}, {b, c}, {u1, u2}, {u2}, {}, {"tcp cb00710a:1000>80 pid 11", "udp 00000000:53>0 pid 21"}},
        {"removed at the end", {a, b, c}, {a, b}, {}, {}, {}, {"tcp cb00710a:3000>443 pid 13"}},
        {"replaced in the middle", {a, b, c}, {a, c}, {u1}, {u2}, {"udp 00000000:5353>0 pid 22"},
         {"tcp cb00710a:2000>80 pid 12", "udp 00000000:53>0 pid 21"}},
        {"everything went", {a, b}, {}, {u1}, {}, {}, {"tcp cb00710a:1000>80 pid 11", "tcp cb00710a:2000>80 pid 12", "udp 00000000:53>0 pid 21"}},
    };
    // Each case uses a new table, so its first pass starts from nothing and reports every row as
    // added. Only the second pass is checked against the case's lists.
    for (const auto& m : cases) {
        SCOPED_TRACE(m.name);
        kvnet::connection_table table;
        fake().tcp = m.before_tcp;
        fake().udp = m.before_udp;
        std::vector<kvnet::endpoint_item> added, removed;
        // No case here has 777 rows, so the check below shows that the call writes the count.
        std::uint32_t tcp_rows = 777;
        table.global_difference(added, removed, tcp_rows);
        EXPECT_EQ(added.size(), m.before_tcp.size() + m.before_udp.size()) << "the first pass reports everything as added";
        EXPECT_EQ(tcp_rows, m.before_tcp.size());
        fake().tcp = m.after_tcp;
        fake().udp = m.after_udp;
        // The same vectors are passed again. Exact equality with the case's lists shows that the
        // call replaces their contents rather than appending to them.
        table.global_difference(added, removed, tcp_rows);
        EXPECT_EQ(describe(added), m.added);
        EXPECT_EQ(describe(removed), m.removed);
        EXPECT_EQ(tcp_rows, m.after_tcp.size());
        table.global_difference(added, removed, tcp_rows);
        EXPECT_TRUE(added.empty() && removed.empty()) << "a second pass without change reports nothing";
    }
}

TEST_F(connection_table_test, rows_become_endpoint_items_in_table_order_tcp_first) {
    fake().tcp = {tcp("127.0.0.1", 8080, "127.0.0.2", 443, 1234)};
    fake().udp = {udp("0.0.0.0", 53, 77)};
    kvnet::connection_table table;
    const auto items = table.full_list();
    ASSERT_EQ(items.size(), 2u);
    // The expected bytes show each item packed into 13 bytes: remote address in network order,
    // local port, remote port, a protocol byte, and a little-endian pid. Traced: 8080 is 1f90, 443
    // is 01bb and pid 1234 is d2040000. The UDP row gives 0035 for port 53 and 4d000000 for pid
    // 77.
    const auto* raw = reinterpret_cast<const std::uint8_t*>(items.data());
    EXPECT_EQ(test::to_hex({raw, raw + 26}), "7f000002" "1f90" "01bb" "06" "d2040000"
                                             "00000000" "0035" "0000" "11" "4d000000");
    // full_list keeps no table: the next difference reports both as added.
    std::vector<kvnet::endpoint_item> added, removed;
    std::uint32_t rows = 0;
    table.global_difference(added, removed, rows);
    EXPECT_EQ(added.size(), 2u);
}

// After full_list, the next difference reports every current endpoint as added and any listed
// endpoint that is now gone as removed. Here b is reported again while a and the UDP row are
// removed.
TEST_F(connection_table_test, endpoints_of_the_full_list_that_went_before_the_first_difference_are_removed) {
    const auto a = tcp("10.0.0.1", 1000, "203.0.113.10", 80, 11);
    const auto b = tcp("10.0.0.1", 2000, "203.0.113.10", 80, 12);
    fake().tcp = {a, b};
    fake().udp = {udp("0.0.0.0", 53, 21)};
    kvnet::connection_table table;
    EXPECT_EQ(table.full_list().size(), 3u);
    fake().tcp = {b};
    fake().udp = {};
    std::vector<kvnet::endpoint_item> added, removed;
    std::uint32_t rows = 0;
    table.global_difference(added, removed, rows);
    EXPECT_EQ(describe(added), std::vector<std::string>{"tcp cb00710a:2000>80 pid 12"}) << "still every endpoint";
    EXPECT_EQ(describe(removed), (std::vector<std::string>{"tcp cb00710a:1000>80 pid 11", "udp 00000000:53>0 pid 21"}));
    table.global_difference(added, removed, rows);
    EXPECT_TRUE(added.empty() && removed.empty()) << "the listed tables are used once";
}

// With both entry points present, read_tcp makes one call to the older one and none to the
// extended one. The fake records the order, flags and family it was given, and whether the heap
// passed is the process heap.
TEST_F(connection_table_test, the_older_call_is_used_when_both_exist) {
    fake().tcp = {tcp("10.0.0.1", 1, "10.0.0.2", 2, 3)};
    kvnet::connection_table table;
    std::vector<kvnet::tcp_row> rows;
    EXPECT_EQ(table.read_tcp(rows), 0);
    EXPECT_EQ(rows.size(), 1u);
    EXPECT_EQ(fake().older_calls, 1);
    EXPECT_EQ(fake().extended_calls, 0);
    EXPECT_EQ(fake().last_order, 1) << "sorted";
    EXPECT_EQ(fake().last_flags, 2u);
    EXPECT_EQ(fake().last_family, 2u);
    EXPECT_TRUE(fake().matching_heap);
}

TEST_F(connection_table_test, the_extended_call_asks_for_the_size_then_reads) {
    // Only the extended calls are installed. read_tcp first gets the needed size back with the
    // fake's too-small result, then reads on a second call, so two calls are counted. The table's
    // row order is kept, as rows[1] shows, and the UDP read passes a different table class than
    // the TCP read.
    test::install_fake_iphlpapi(false, true);
    fake().tcp = {tcp("10.0.0.1", 1, "10.0.0.2", 2, 3), tcp("10.0.0.1", 5, "10.0.0.2", 2, 4)};
    fake().udp = {udp("0.0.0.0", 53, 9)};
    kvnet::connection_table table;
    std::vector<kvnet::tcp_row> rows;
    EXPECT_EQ(table.read_tcp(rows), 0);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].owning_pid, 4u);
    EXPECT_EQ(fake().extended_calls, 2);
    EXPECT_EQ(fake().last_class, 5);
    std::vector<kvnet::udp_row> udp_rows;
    EXPECT_EQ(table.read_udp(udp_rows), 0);
    EXPECT_EQ(udp_rows.size(), 1u);
    EXPECT_EQ(fake().last_class, 1);
}

TEST_F(connection_table_test, errors_and_missing_entry_points) {
    std::vector<kvnet::tcp_row> rows;
    std::vector<kvnet::udp_row> udp_rows;
    {
        // Any non-zero result makes every fake call return it before building a table.
        fake().result = 8;
        kvnet::connection_table failing;
        EXPECT_EQ(failing.read_tcp(rows), 8) << "the system's error comes back unchanged";
        std::vector<kvnet::endpoint_item> added, removed;
        std::uint32_t tcp_rows = 42;
        failing.global_difference(added, removed, tcp_rows);
        EXPECT_TRUE(added.empty() && removed.empty());
        EXPECT_EQ(tcp_rows, 42u) << "a failed read leaves the count alone";
    }
    {
        // With neither flag set, the module has no table entry points at all. Installing again
        // also resets result to 0 and the tables to empty, so the -1 results come from the missing
        // calls alone.
        test::install_fake_iphlpapi(false, false);
        fake().tcp = {tcp("10.0.0.1", 1, "10.0.0.2", 2, 3)};
        kvnet::connection_table no_table_calls;
        EXPECT_EQ(no_table_calls.read_tcp(rows), -1);
        EXPECT_EQ(no_table_calls.read_udp(udp_rows), -1);
        EXPECT_TRUE(no_table_calls.full_list().empty());
    }
}

TEST_F(connection_table_test, process_udp_difference_covers_every_process_against_the_watched_copy) {
    kvnet::connection_table table;
    std::vector<kvnet::udp_row> added, removed;
    EXPECT_FALSE(table.process_udp_difference(500, added, removed)) << "not watched";
    fake().udp = {udp("0.0.0.0", 16000, 500), udp("0.0.0.0", 16001, 600)};
    // The first difference after watch reports every current UDP row, including the one owned by
    // pid 600, because the comparison covers the whole table.
    table.watch(500);
    ASSERT_TRUE(table.process_udp_difference(500, added, removed));
    EXPECT_EQ(added.size(), 2u) << "rows of other processes count too";
    // This pass compares against the copy stored by the previous one: port 16002 is new, 16000 is
    // gone, and 16001 is unchanged.
    fake().udp = {udp("0.0.0.0", 16001, 600), udp("0.0.0.0", 16002, 500)};
    ASSERT_TRUE(table.process_udp_difference(500, added, removed));
    ASSERT_EQ(added.size(), 1u);
    // local_port holds the port in network order in a wider field, so it is narrowed to 16 bits
    // before ntohs.
    EXPECT_EQ(ntohs(static_cast<std::uint16_t>(added[0].local_port)), 16002);
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(ntohs(static_cast<std::uint16_t>(removed[0].local_port)), 16000);
    table.watch(500);  // watching again keeps the stored copy
    ASSERT_TRUE(table.process_udp_difference(500, added, removed));
    EXPECT_TRUE(added.empty() && removed.empty());
    // After unwatch the pid is unknown again, so the call returns false.
    table.unwatch(500);
    EXPECT_FALSE(table.process_udp_difference(500, added, removed));
}

}  // namespace
