/*
 * Stores net flows by id in an ordered map, checks every lookup and destroy against the owning
 * client, and adds counted traffic into matching flows. Ids come from a counter that only grows.
 */
#include "kvnetdispat/core/flow_table.h"

namespace kvnetdispat {

std::size_t mask_capacity(std::uint8_t mask_kind) {
    const std::size_t entry = mask_kind == mask_kind_process_ids ? sizeof(std::uint32_t) : sizeof(wire_mask_item);
    return (flow_create_buffer_size - sizeof(flow_create_header)) / entry;
}

std::uint32_t flow_table::create(client_id owner, const net_flow& flow) {
    // Ids are never reused while the stand-in runs, and never the library's failure value.
    if (next_id_ >= 0x7FFFFFFFu) return 0;
    const std::uint32_t id = next_id_++;
    // The owner is set on the stored copy, overriding whatever owner the passed flow held.
    auto& stored = flows_.emplace(id, flow).first->second;
    stored.owner = owner;
    return id;
}

net_flow* flow_table::find(client_id owner, std::uint32_t flow_id) {
    auto found = flows_.find(flow_id);
    return found == flows_.end() || found->second.owner != owner ? nullptr : &found->second;
}

bool flow_table::destroy(client_id owner, std::uint32_t flow_id) {
    if (find(owner, flow_id) == nullptr) return false;
    flows_.erase(flow_id);
    return true;
}

void flow_table::destroy_all_of(client_id owner) {
    std::erase_if(flows_, [&](const auto& entry) { return entry.second.owner == owner; });
}

void flow_table::count(std::uint32_t process_id, std::uint8_t direction, std::uint64_t bytes) {
    // Pattern-mask flows never gain bytes here; only process-id masks that name the process, in
    // the same direction, do.
    for (auto& [id, flow] : flows_)
        if (flow.creation.direction == direction && flow.creation.mask_kind == mask_kind_process_ids &&
            flow.process_ids.count(process_id) != 0)
            flow.handled_bytes += bytes;
}

}  // namespace kvnetdispat
