// The net flow requests of driver_state.
#include <cstring>

#include "kvnetdispat/core/driver_state.h"
#include "kvnetdispat/core/record_reader.h"
#include "kvnetdispat/core/status_codes.h"

namespace kvnetdispat {
namespace {

// Writes the value in host byte order, as the other records are written.
void append_u32(std::vector<std::uint8_t>& output, std::uint32_t value) {
    const auto* raw = reinterpret_cast<const std::uint8_t*>(&value);
    output.insert(output.end(), raw, raw + sizeof value);
}

mask_pattern to_pattern(const wire_mask_item& item) {
    return {item.address, item.port, item.second_port, item.protocol};
}

bool valid_protocol(std::uint8_t protocol) { return protocol == protocol_tcp || protocol == protocol_udp; }

}  // namespace

// Validates the whole request before building anything: the input must fit the creation buffer and
// hold a header, the direction must be at most receive, and the output must have room for the
// 4-byte flow id.
std::uint32_t driver_state::create_flow(client_id id, bytes input, std::vector<std::uint8_t>& output,
                                        std::uint32_t capacity) {
    record_reader reader(input);
    flow_create_header header{};
    if (input.size() > flow_create_buffer_size || !reader.read(header) || header.direction > direction_receive ||
        capacity < sizeof(std::uint32_t))
        return status_invalid_record;
    const bool by_process = header.mask_kind == mask_kind_process_ids;
    const std::size_t entry = by_process ? sizeof(std::uint32_t) : sizeof(wire_mask_item);
    // The rest must be exactly mask_count entries, 4 bytes each for a process-id mask and one
    // wire_mask_item for any other kind; e.g. mask_count 3 with process ids needs exactly 12 bytes
    // after the header.
    if (reader.remaining() != std::size_t{header.mask_count} * entry) return status_invalid_record;
    net_flow flow{};
    flow.creation = header;
    flow.rate = header.rate;
    flow.interval = header.interval;
    // These reads cannot fail because the length was checked; duplicate entries collapse in the
    // sets, so the mask can end up smaller than mask_count.
    for (std::uint32_t i = 0; i < header.mask_count; ++i) {
        if (by_process) {
            std::uint32_t pid = 0;
            reader.read(pid);
            flow.process_ids.insert(pid);
        } else {
            wire_mask_item item{};
            reader.read(item);
            flow.patterns.insert(to_pattern(item));
        }
    }
    const std::uint32_t flow_id = flows_.create(id, flow);
    // A zero id means the table has no id left; nothing was stored.
    if (flow_id == 0) return status_no_room;
    append_u32(output, flow_id);
    return status_success;
}

// Serves destroy, speed and priority, and treats every other code routed here as the section speed
// request. Each input must be exactly its one record, and another client's flow is reported as
// unknown. On success the status is also written into the output.
std::uint32_t driver_state::change_flow(client_id id, std::uint32_t code, bytes input,
                                        std::vector<std::uint8_t>& output) {
    std::uint32_t flow_id = 0;
    if (code == ctl_destroy_flow) {
        if (!read_exact(input, flow_id)) return status_invalid_record;
        if (!flows_.destroy(id, flow_id)) return status_unknown_object;
    } else if (code == ctl_set_flow_speed) {
        flow_speed_request request{};
        if (!read_exact(input, request)) return status_invalid_record;
        net_flow* flow = flows_.find(id, request.flow_id);
        if (flow == nullptr) return status_unknown_object;
        flow->rate = request.rate;
        flow->interval = request.interval;
    } else if (code == ctl_set_flow_prior) {
        flow_prior_request request{};
        if (!read_exact(input, request)) return status_invalid_record;
        net_flow* flow = flows_.find(id, request.flow_id);
        if (flow == nullptr) return status_unknown_object;
        flow->priority = request.priority;
    } else {
        flow_section_speed_request request{};
        // Only TCP and UDP select a section limit; the chosen limit is replaced whole by the
        // request's count and interval.
        if (!read_exact(input, request) || !valid_protocol(request.protocol)) return status_invalid_record;
        net_flow* flow = flows_.find(id, request.flow_id);
        if (flow == nullptr) return status_unknown_object;
        (request.protocol == protocol_tcp ? flow->tcp_sections : flow->udp_sections) = {request.count, request.interval};
    }
    append_u32(output, status_success);
    return status_success;
}

// The request's one field must be 1 and its selector at most selector_udp_sections. The
// handled-bytes selector yields the 8-byte counter; every other accepted selector yields the
// 4-byte udp_section_count.
std::uint32_t driver_state::query_flow(client_id id, bytes input, std::vector<std::uint8_t>& output) {
    flow_query_request request{};
    if (!read_exact(input, request) || request.one != 1 || request.selector > selector_udp_sections)
        return status_invalid_record;
    const net_flow* flow = flows_.find(id, request.flow_id);
    if (flow == nullptr) return status_unknown_object;
    if (request.selector == selector_handled_bytes) {
        const auto* raw = reinterpret_cast<const std::uint8_t*>(&flow->handled_bytes);
        output.insert(output.end(), raw, raw + sizeof flow->handled_bytes);
    } else {
        append_u32(output, flow->udp_section_count);
    }
    return status_success;
}

// The input must be exactly the header and one entry of the kind the header names, and that kind
// must match the kind the flow was created with.
std::uint32_t driver_state::change_mask(client_id id, std::uint32_t code, bytes input,
                                        std::vector<std::uint8_t>& output) {
    record_reader reader(input);
    flow_mask_request_header header{};
    if (!reader.read(header)) return status_invalid_record;
    const bool by_process = header.mask_kind == mask_kind_process_ids;
    std::uint32_t pid = 0;
    wire_mask_item item{};
    if (!(by_process ? reader.read(pid) : reader.read(item)) || reader.remaining() != 0) return status_invalid_record;
    net_flow* flow = flows_.find(id, header.flow_id);
    if (flow == nullptr) return status_unknown_object;
    if (header.mask_kind != flow->creation.mask_kind) return status_invalid_record;
    const bool insert = code == ctl_insert_flow_mask;
    // Insertion is refused once the mask holds mask_capacity entries for its kind, even when the
    // entry is already present.
    if (insert && flow->mask_size() >= mask_capacity(header.mask_kind)) return status_invalid_record;
    bool changed;
    if (by_process)
        changed = insert ? flow->process_ids.insert(pid).second : flow->process_ids.erase(pid) != 0;
    else
        changed = insert ? flow->patterns.insert(to_pattern(item)).second : flow->patterns.erase(to_pattern(item)) != 0;
    // Inserting an entry that is already there changes nothing and is no error.
    if (!insert && !changed) return status_unknown_object;
    append_u32(output, status_success);
    return status_success;
}

}  // namespace kvnetdispat
