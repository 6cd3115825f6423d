#pragma once
// The net flows of every client: how each was created, its mask, rate, priority, section
// creating limits and counters. A flow belongs to the client that created it.
#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <tuple>

#include "kvnetdispat_protocol.h"

namespace kvnetdispat {

using client_id = std::uint64_t;

// Packed mask entries compare as their wire bytes.
struct mask_pattern {
    std::uint32_t address;
    std::uint16_t port;
    std::uint16_t second_port;
    std::uint8_t protocol;
    auto operator<=>(const mask_pattern&) const = default;
};

struct section_limit {
    std::uint32_t count = 0xFFFFFFFFu;
    std::uint32_t interval = 0;
};

struct net_flow {
    client_id owner;
    flow_create_header creation;
    std::set<std::uint32_t> process_ids;  // mask kind 0
    std::set<mask_pattern> patterns;      // any other mask kind
    std::uint32_t rate;
    std::uint32_t interval;
    std::uint8_t priority = 0;
    section_limit tcp_sections;
    section_limit udp_sections;
    std::uint64_t handled_bytes = 0;
    std::uint32_t udp_section_count = 0;

    std::size_t mask_size() const { return process_ids.size() + patterns.size(); }
};

class flow_table {
public:
    // 0 when no id is left.
    std::uint32_t create(client_id owner, const net_flow& flow);
    // The flow when it exists and belongs to `owner`, else null.
    net_flow* find(client_id owner, std::uint32_t flow_id);
    bool destroy(client_id owner, std::uint32_t flow_id);
    void destroy_all_of(client_id owner);

    // Adds bytes to every flow of the direction whose process-id mask holds the process.
    void count(std::uint32_t process_id, std::uint8_t direction, std::uint64_t bytes);

    std::size_t size() const { return flows_.size(); }
    const std::map<std::uint32_t, net_flow>& all() const { return flows_; }

private:
    std::map<std::uint32_t, net_flow> flows_;
    std::uint32_t next_id_ = 1;
};

// The most entries a mask can hold: what fits the creating request's record buffer.
std::size_t mask_capacity(std::uint8_t mask_kind);

}  // namespace kvnetdispat
