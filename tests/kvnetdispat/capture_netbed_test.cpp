// Real traffic in the test bed, counted by the real kvnetdispat and read through the
// library's exports. Byte counts are IP lengths: TCP payload plus 20 bytes of IP and 32
// of TCP header (with timestamps) per segment, UDP payload plus 28 bytes per datagram;
// what the wire carries twice (retransmissions) is counted twice.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "kvnet_manager.h"
#include "netbed.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t download_bytes = 8u << 20;
constexpr std::size_t upload_bytes = 4u << 20;
constexpr int datagrams = 2000;
constexpr int datagram_size = 500;

std::uint32_t pid_from(const std::string& line) {
    return line.rfind("pid ", 0) == 0 ? static_cast<std::uint32_t>(std::stoul(line.substr(4))) : 0;
}

std::map<std::uint32_t, std::uint64_t> process_rows(int (*list_export)(process_traffic_list*)) {
    process_traffic_list probe{0, nullptr};
    list_export(&probe);
    std::vector<process_traffic_info> records(probe.count + 16);
    process_traffic_list list{static_cast<std::uint32_t>(records.size()), records.data()};
    const int copied = list_export(&list);
    std::map<std::uint32_t, std::uint64_t> rows;
    for (int i = 0; i < copied; ++i) rows[records[i].process_id] = records[i].bytes;
    return rows;
}

std::uint64_t sum_growth(const std::map<std::uint32_t, std::uint64_t>& before,
                         const std::map<std::uint32_t, std::uint64_t>& after) {
    std::uint64_t growth = 0;
    for (const auto& [pid, bytes] : after) {
        auto earlier = before.find(pid);
        growth += bytes - (earlier == before.end() ? 0 : earlier->second);
    }
    return growth;
}

// Payload ≤ counted ≤ payload + 20%: headers of full-sized segments add 3.6%, and the
// wire carries retransmitted segments again (the bed's routers drop some under a burst).
void expect_tcp_count(std::uint64_t counted, std::size_t payload, const char* what) {
    EXPECT_GE(counted, payload) << what;
    EXPECT_LE(counted, payload + payload / 5) << what;
}

TEST(capture_netbed, per_process_counters_match_the_traffic) {
    const std::string why = netbed::unavailable_reason();
    if (!why.empty()) GTEST_SKIP() << why;
    netbed::test_bed bed;
    // IPv6 neighbour chatter on the host's link belongs to no endpoint and would spoil the
    // sum of the rows; this test is about IPv4 traffic.
    for (const char* node : {"host", "r1"})
        for (const char* key : {"net.ipv6.conf.all.disable_ipv6=1", "net.ipv6.conf.default.disable_ipv6=1"})
            bed.run(node, {"sysctl", "-q", "-w", key});
    const fs::path dir = fs::temp_directory_path() / ("tidegate-capture-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string trigger = (dir / "go").string();

    netbed::child_process daemon(bed, "host", {KVNETDISPAT_PATH, "--device-dir", dir.string()});
    netbed::child_process server(bed, "server", {TRAFFIC_PEER_PATH, "serve", "5001"});
    ASSERT_EQ(server.read_line(5000), "ready");
    for (int i = 0; i < 500 && !fs::exists(dir / "KVNetDispat"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(dir / "KVNetDispat"));

    netbed::scoped_namespace in_host(bed.ns("host"));  // the library's tables are the host's
    ::setenv("TIDEGATE_DEVICE_DIR", dir.c_str(), 1);
    ASSERT_EQ(start_driver(), 0) << get_last_error();

    netbed::child_process downloader(bed, "host", {TRAFFIC_PEER_PATH, "get", "203.0.113.10", "5001", std::to_string(download_bytes), trigger});
    netbed::child_process uploader(bed, "host", {TRAFFIC_PEER_PATH, "put", "203.0.113.10", "5001", std::to_string(upload_bytes), trigger});
    netbed::child_process sender(bed, "host", {TRAFFIC_PEER_PATH, "udp", "203.0.113.10", "5001", std::to_string(datagrams), std::to_string(datagram_size), trigger});
    const std::uint32_t down_pid = pid_from(downloader.read_line(5000));
    const std::uint32_t up_pid = pid_from(uploader.read_line(5000));
    const std::uint32_t udp_pid = pid_from(sender.read_line(5000));
    ASSERT_TRUE(down_pid && up_pid && udp_pid);

    // Every client's endpoint is registered once the driver knows all three processes.
    for (int i = 0; i < 500; ++i) {
        const auto known = process_rows(get_all_processes_sending_info);
        if (known.count(down_pid) && known.count(up_pid) && known.count(udp_pid)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto sent_before = process_rows(get_all_processes_sending_info);
    const auto received_before = process_rows(get_all_processes_recving_info);
    ASSERT_TRUE(sent_before.count(down_pid) && sent_before.count(up_pid) && sent_before.count(udp_pid));
    const std::uint64_t total_sent_before = get_total_sended_bytes();
    const std::uint64_t total_received_before = get_total_recved_bytes();
    const std::uint64_t down_before = get_recved_bytes_by_process(down_pid);
    const std::uint64_t up_before = get_sended_bytes_by_process(up_pid);
    const std::uint64_t udp_before = get_sended_bytes_by_process(udp_pid);

    std::ofstream(trigger) << "go";
    EXPECT_EQ(downloader.read_line(30000), "done " + std::to_string(download_bytes));
    EXPECT_EQ(uploader.read_line(30000), "done " + std::to_string(upload_bytes));
    EXPECT_EQ(sender.read_line(30000), "done " + std::to_string(datagrams * datagram_size));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the last packets reach the counters

    expect_tcp_count(get_recved_bytes_by_process(down_pid) - down_before, download_bytes, "download");
    expect_tcp_count(get_sended_bytes_by_process(up_pid) - up_before, upload_bytes, "upload");
    EXPECT_EQ(get_sended_bytes_by_process(udp_pid) - udp_before, std::uint64_t{datagrams} * (datagram_size + 28))
        << "UDP is attributed by its local port";

    const auto sent_after = process_rows(get_all_processes_sending_info);
    const auto received_after = process_rows(get_all_processes_recving_info);
    EXPECT_EQ(sum_growth(sent_before, sent_after), get_total_sended_bytes() - total_sent_before)
        << "all traffic belongs to registered endpoints, so the rows add up to the totals";
    EXPECT_EQ(sum_growth(received_before, received_after), get_total_recved_bytes() - total_received_before);

    // The sockets are closed; after the next endpoint pass the counts are still there.
    const std::uint64_t down_now = get_recved_bytes_by_process(down_pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(get_recved_bytes_by_process(down_pid), down_now);
    EXPECT_GE(down_now, download_bytes);

    // A lone packet on a quiet link is counted soon, not when more traffic comes.
    const std::uint64_t quiet_total = get_total_sended_bytes();
    const int lone = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in far{};
    far.sin_family = AF_INET;
    far.sin_port = htons(5001);
    inet_pton(AF_INET, "203.0.113.10", &far.sin_addr);
    ASSERT_EQ(::sendto(lone, "lone", 4, 0, reinterpret_cast<sockaddr*>(&far), sizeof far), 4);
    ::close(lone);
    std::uint64_t grown = 0;
    for (int i = 0; i < 300 && grown == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        grown = get_total_sended_bytes() - quiet_total;
    }
    EXPECT_GE(grown, 32u) << "20 bytes of IP, 8 of UDP, 4 of payload";

    EXPECT_EQ(stop_driver(), 0);
    ::unsetenv("TIDEGATE_DEVICE_DIR");
    fs::remove_all(dir);
}

}  // namespace
