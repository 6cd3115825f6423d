// The diagnostic listing of every client's net flows, for the stand-in's own tests and
// tools: what the library asked of the driver, as the driver holds it.
#include <cstring>

#include "kvnetdispat/core/driver_state.h"
#include "kvnetdispat/core/status_codes.h"

namespace kvnetdispat {
namespace {

// Appends the record's raw bytes in host layout, so Record must be trivially copyable for this to
// give its wire form.
template <typename Record>
void put(std::vector<std::uint8_t>& out, const Record& record) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&record);
    out.insert(out.end(), bytes, bytes + sizeof(Record));
}

// Builds one listing entry: the flow_listing head, then the process ids, then the patterns, with
// entry_count as their combined size. A missing owner, or an owner with no drop probability, is
// reported as 0xFFFFFFFF.
std::vector<std::uint8_t> listing_of(const net_flow& flow, std::uint32_t id, const client_state* owner) {
    flow_listing head{};
    head.flow_id = id;
    head.direction = flow.creation.direction;
    head.mask_kind = flow.creation.mask_kind;
    head.rate = flow.rate;
    head.interval = flow.interval;
    head.tcp_section_count = flow.tcp_sections.count;
    head.tcp_section_interval = flow.tcp_sections.interval;
    head.udp_section_count = flow.udp_sections.count;
    head.udp_section_interval = flow.udp_sections.interval;
    head.owner_drop_probability = owner && owner->drop_probability ? *owner->drop_probability : 0xFFFFFFFFu;
    head.entry_count = static_cast<std::uint32_t>(flow.mask_size());
    std::vector<std::uint8_t> out;
    put(out, head);
    for (std::uint32_t process_id : flow.process_ids) put(out, process_id);
    for (const mask_pattern& pattern : flow.patterns)
        put(out, wire_mask_item{pattern.address, pattern.port, pattern.second_port, pattern.protocol});
    return out;
}

}  // namespace

std::uint32_t driver_state::query_flows(client_state& c, std::vector<std::uint8_t>& output, std::uint32_t capacity) {
    if (!c.privileged) return status_not_permitted;
    if (capacity < 4) return status_invalid_record;
    // The first four bytes hold the number of listed flows and are filled in after the loop.
    output.assign(4, 0);
    std::uint32_t listed = 0;
    for (const auto& [id, flow] : flows_.all()) {
        const auto entry = listing_of(flow, id, client(flow.owner));
        // Flows are listed in id order, and listing stops at the first entry that would pass
        // capacity, so only whole entries are written; e.g. capacity 100 with 40-byte entries
        // gives 4+40=44, then 84, and a third would need 124, so two are listed.
        if (output.size() + entry.size() > capacity) break;
        output.insert(output.end(), entry.begin(), entry.end());
        ++listed;
    }
    std::memcpy(output.data(), &listed, 4);
    return status_success;
}

}  // namespace kvnetdispat
