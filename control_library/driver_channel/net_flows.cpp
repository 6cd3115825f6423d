// Net flow requests: create and destroy, rate, priority, section creating speed, mask
// changes and the flow's counters.
#include <cstring>

#include "control_library/driver_channel/driver_interface.h"

namespace kvnet {
namespace {

// Each caller-side flow_mask_item takes this many bytes in a mask list, whatever the size of the
// wire entry copied out of it.
constexpr std::size_t mask_slot_size = 12;

// Builds the create record; 0 when the mask does not fit the record buffer.
std::uint32_t build_create_record(std::uint8_t (&buffer)[kvnetdispat::flow_create_buffer_size],
                                  const kvnetdispat::flow_create_header& header, const void* mask_list) {
    // The record is the fixed header followed directly by the packed entries.
    std::memcpy(buffer, &header, sizeof header);
    // Skips the mask list's leading u32 count, which the caller has already read into the header.
    const auto* source = static_cast<const std::uint8_t*>(mask_list) + sizeof(std::uint32_t);
    const std::size_t entry_size =
        header.mask_kind == kvnetdispat::mask_kind_process_ids ? sizeof(std::uint32_t) : sizeof(kvnetdispat::wire_mask_item);
    // Rejects a count whose entries would overrun the buffer after the header; dividing instead of
    // multiplying keeps a huge count from overflowing the check.
    if (header.mask_count > (sizeof buffer - sizeof header) / entry_size) return 0;
    std::uint8_t* out = buffer + sizeof header;
    if (header.mask_kind == kvnetdispat::mask_kind_process_ids) {
        // Process ids are already contiguous u32 values, so they copy in one block; for example, 3
        // ids add 12 bytes after the header.
        std::memcpy(out, source, header.mask_count * entry_size);
        out += header.mask_count * entry_size;
    } else {
        // Other kinds take only the leading entry_size bytes of each 12-byte caller slot.
        for (std::uint32_t i = 0; i < header.mask_count; ++i, out += entry_size) std::memcpy(out, source + i * mask_slot_size, entry_size);
    }
    // Header plus entries is never 0, because the header alone has bytes, so 0 keeps meaning
    // failure; a count of 0 yields a header-only record.
    return static_cast<std::uint32_t>(out - buffer);
}

}  // namespace

std::int32_t driver_interface::create_net_flow(std::uint8_t direction, std::uint8_t second_byte, std::uint8_t mask_kind,
                                               std::uint8_t fourth_byte, const void* mask_list, std::uint32_t rate,
                                               std::uint32_t interval, std::uint32_t third_value) {
    // -1 doubles as the refused-flow id that net_flow_obj checks before mask changes.
    if (!is_open() || mask_list == nullptr) return -1;
    std::uint32_t count = 0;
    // memcpy reads the count without assuming the caller's pointer is aligned for a u32.
    std::memcpy(&count, mask_list, sizeof count);
    const kvnetdispat::flow_create_header header{direction, second_byte, mask_kind, fourth_byte, rate, interval, third_value, count};
    std::uint8_t record[kvnetdispat::flow_create_buffer_size];
    const std::uint32_t size = build_create_record(record, header, mask_list);
    if (size == 0) return -1;
    std::uint32_t flow_id = 0;
    std::uint32_t returned = 0;
    // A reply of any size other than exactly one u32 counts as a refused flow.
    if (!request(kvnetdispat::ctl_create_flow, record, size, &flow_id, sizeof flow_id, returned) ||
        returned != sizeof flow_id)
        return -1;
    return static_cast<std::int32_t>(flow_id);
}

bool driver_interface::destroy_net_flow(std::int32_t flow_id) {
    const auto id = static_cast<std::uint32_t>(flow_id);
    return status_request(kvnetdispat::ctl_destroy_flow, &id, sizeof id);
}

bool driver_interface::set_net_flow_speed(std::int32_t flow_id, std::uint32_t rate, std::uint32_t interval) {
    // Flow ids travel as u32 in every request record, so -1 is sent as all ones.
    const kvnetdispat::flow_speed_request speed{static_cast<std::uint32_t>(flow_id), rate, interval};
    return status_request(kvnetdispat::ctl_set_flow_speed, &speed, sizeof speed);
}

bool driver_interface::set_net_flow_prior(std::int32_t flow_id, std::uint8_t priority) {
    const kvnetdispat::flow_prior_request prior{static_cast<std::uint32_t>(flow_id), priority};
    return status_request(kvnetdispat::ctl_set_flow_prior, &prior, sizeof prior);
}

bool driver_interface::set_net_flow_section_creating_speed(std::int32_t flow_id, std::uint8_t protocol,
                                                           std::uint32_t count, std::uint32_t interval) {
    const kvnetdispat::flow_section_speed_request speed{static_cast<std::uint32_t>(flow_id), protocol, count, interval};
    return status_request(kvnetdispat::ctl_set_flow_section_speed, &speed, sizeof speed);
}

bool driver_interface::change_mask(std::uint32_t code, std::int32_t flow_id, std::uint8_t mask_kind, const void* entry) {
    if (entry == nullptr) return false;
    // The buffer holds a header and one wire_mask_item; the size sent covers only the entry form
    // the kind uses.
    std::uint8_t record[sizeof(kvnetdispat::flow_mask_request_header) + sizeof(kvnetdispat::wire_mask_item)];
    const kvnetdispat::flow_mask_request_header header{static_cast<std::uint32_t>(flow_id), mask_kind};
    std::memcpy(record, &header, sizeof header);
    const std::size_t entry_size =
        mask_kind == kvnetdispat::mask_kind_process_ids ? sizeof(std::uint32_t) : sizeof(kvnetdispat::wire_mask_item);
    std::memcpy(record + sizeof header, entry, entry_size);
    return status_request(code, record, static_cast<std::uint32_t>(sizeof header + entry_size));
}

bool driver_interface::insert_net_flow_mask_item(std::int32_t flow_id, std::uint8_t mask_kind, const void* entry) {
    // Insert and remove share change_mask and differ only in the control code.
    return change_mask(kvnetdispat::ctl_insert_flow_mask, flow_id, mask_kind, entry);
}

bool driver_interface::remove_net_flow_mask_item(std::int32_t flow_id, std::uint8_t mask_kind, const void* entry) {
    return change_mask(kvnetdispat::ctl_remove_flow_mask, flow_id, mask_kind, entry);
}

template <typename Value>
Value driver_interface::query_flow_value(std::int32_t flow_id, std::uint8_t selector) {
    const kvnetdispat::flow_query_request query{1, static_cast<std::uint32_t>(flow_id), selector};
    // A failed request or a reply shorter than Value gives 0, which cannot be told apart from a
    // real zero counter.
    Value value = 0;
    std::uint32_t returned = 0;
    if (!request(kvnetdispat::ctl_query_flow, &query, sizeof query, &value, sizeof value, returned) ||
        returned < sizeof value)
        return 0;
    return value;
}

std::uint64_t driver_interface::get_net_flow_handled_bytes(std::int32_t flow_id) {
    return query_flow_value<std::uint64_t>(flow_id, kvnetdispat::selector_handled_bytes);
}

std::uint32_t driver_interface::get_net_flow_udp_section_count(std::int32_t flow_id) {
    return query_flow_value<std::uint32_t>(flow_id, kvnetdispat::selector_udp_sections);
}

}  // namespace kvnet
