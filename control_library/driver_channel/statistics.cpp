// Statistics queries, per-process and total limits, the dispatcher and the drop value.
#include <cstdio>
#include <cstring>
#include <vector>

#include "control_library/driver_channel/driver_interface.h"

namespace kvnet {
namespace {

// Sent as the receive drop value after a dispatcher start that included the second group.
constexpr std::uint32_t dispatcher_drop_value = 14;
// Larger lists than this many bytes are cut: the reply says how many processes exist.
constexpr std::uint64_t largest_list_reply = 64u << 20;

}  // namespace

// The open check runs before lock_ is taken; statistic_ref_ is read only while it is held. Any
// failure, including a short reply, yields 0.
std::uint64_t driver_interface::query_counter(std::uint8_t kind, std::uint32_t argument) {
    if (!is_open()) return 0;
    scoped_lock hold(lock_);
    if (statistic_ref_ == 0) return 0;
    const kvnetdispat::statistics_query query{kind, {}, argument};
    std::uint64_t value = 0;
    std::uint32_t returned = 0;
    if (!request(kvnetdispat::ctl_query_statistics, &query, sizeof query, &value, sizeof value, returned) ||
        returned < sizeof value)
        return 0;
    return value;
}

std::uint64_t driver_interface::get_total_sended_bytes() { return query_counter(kvnetdispat::kind_total_sent, 0); }

// Prints which check failed before returning 0; when both pass, query_counter repeats them under
// the lock.
std::uint64_t driver_interface::get_total_recved_bytes() {
    if (!is_open()) {
        std::fputs("INVALID_HANDLE_VALUE\n", stdout);
        std::fflush(stdout);
        return 0;
    }
    if (statistic_ref() == 0) {
        std::fputs("_statistic_ref ==0\n", stdout);
        std::fflush(stdout);
        return 0;
    }
    return query_counter(kvnetdispat::kind_total_received, 0);
}

std::uint64_t driver_interface::get_sended_bytes_by_process(std::uint32_t process_id) {
    return query_counter(kvnetdispat::kind_process_sent, process_id);
}

std::uint64_t driver_interface::get_recved_bytes_by_process(std::uint32_t process_id) {
    return query_counter(kvnetdispat::kind_process_received, process_id);
}

int driver_interface::query_process_list(std::uint8_t kind, process_traffic_list& list) {
    if (!is_open()) return -1;
    scoped_lock hold(lock_);
    if (statistic_ref_ == 0) return -1;
    constexpr std::uint64_t header = sizeof(kvnetdispat::process_list_header);
    constexpr std::uint64_t record = sizeof(kvnetdispat::process_traffic_info);
    // A missing array holds nothing, whatever capacity it claims.
    const std::uint32_t capacity = list.records != nullptr ? list.count : 0;
    // The reply holds the header plus one record for each slot the caller can take.
    std::uint64_t size = header + record * capacity;
    // Caps the reply at largest_list_reply, rounding down to whole records after the header, so no
    // record is split.
    if (size > largest_list_reply) size = header + (largest_list_reply - header) / record * record;
    std::vector<std::uint8_t> reply(size);
    const kvnetdispat::statistics_query query{kind, {}, 0};
    std::uint32_t returned = 0;
    if (!request(kvnetdispat::ctl_query_statistics, &query, sizeof query, reply.data(),
                 static_cast<std::uint32_t>(size), returned))
        returned = 0;
    list.count = 0;
    // The driver's first u32 is its total process count, which may exceed the records returned;
    // the caller reads it back from list.count.
    if (returned >= sizeof(std::uint32_t)) std::memcpy(&list.count, reply.data(), sizeof(std::uint32_t));
    if (returned < header) return 0;
    // Records are counted from the bytes returned after the header; a trailing partial record is
    // dropped.
    const std::uint32_t records = static_cast<std::uint32_t>((returned - header) / record);
    if (records != 0) std::memcpy(list.records, reply.data() + header, records * record);
    return static_cast<int>(records);
}

int driver_interface::get_all_processes_sending_info(process_traffic_list& list) {
    return query_process_list(kvnetdispat::kind_all_processes_sent, list);
}

int driver_interface::get_all_processes_recving_info(process_traffic_list& list) {
    return query_process_list(kvnetdispat::kind_all_processes_received, list);
}

bool driver_interface::stop_process_statistic_id(std::uint32_t statistic_id) {
    if (!is_open()) return false;
    scoped_lock hold(lock_);
    if (statistic_ref_ == 0) return false;
    const kvnetdispat::statistics_query query{kvnetdispat::kind_drop_statistic_id, {}, statistic_id};
    // Dropping a statistic id travels as a statistics query of its own kind.
    return plain_request(kvnetdispat::ctl_query_statistics, &query, sizeof query);
}

bool driver_interface::set_process_speed(std::uint32_t kind, std::uint32_t value_a, std::uint32_t value_b) {
    // Only kinds 0, 1 and 2 are sent.
    if (kind > 2) return false;
    const kvnetdispat::process_speed_request speed{static_cast<std::uint8_t>(kind), {}, value_a, value_b};
    return plain_request(kvnetdispat::ctl_set_process_speed, &speed, sizeof speed);
}

bool driver_interface::set_total_speed(std::uint8_t direction, std::uint32_t value_a, std::uint32_t value_b) {
    // value_b is placed before value_a in the record.
    const kvnetdispat::total_speed_request speed{direction, {}, value_b, value_a};
    return plain_request(kvnetdispat::ctl_set_total_speed, &speed, sizeof speed);
}

bool driver_interface::set_sending_total_speed(std::uint32_t value_a, std::uint32_t value_b) {
    return set_total_speed(kvnetdispat::direction_send, value_a, value_b);
}

bool driver_interface::set_recving_total_speed(std::uint32_t value_a, std::uint32_t value_b) {
    return set_total_speed(kvnetdispat::direction_receive, value_a, value_b);
}

// values holds two groups of five (enable, flag and three values); group 0 is direction 0 and
// group 1 is direction 1.
bool driver_interface::start_net_dispatcher(const std::uint32_t (&values)[10]) {
    struct {
        std::uint32_t count;
        kvnetdispat::dispatcher_params groups[2];
    } __attribute__((packed)) record{};
    for (std::uint8_t direction = 0; direction < 2; ++direction) {
        const std::uint32_t* group = values + 5 * direction;
        // Only a group whose enable equals exactly 1 is packed; an enable of 2, for example, skips
        // it.
        if (group[0] != 1) continue;
        // Enabled groups fill the array from the front, so a lone group 1 lands in groups[0].
        record.groups[record.count++] = {direction, static_cast<std::uint8_t>(group[1]), {}, group[2], group[3], group[4]};
    }
    if (record.count == 0) return false;
    // The last packed group has direction 1 exactly when group 1 was enabled.
    const bool second_group_sent = record.groups[record.count - 1].direction == 1;
    // The packed struct lets the size cover just the count and the filled groups; for one group it
    // is 4 bytes plus one dispatcher_params.
    const auto size = static_cast<std::uint32_t>(sizeof record.count + record.count * sizeof(kvnetdispat::dispatcher_params));
    if (!plain_request(kvnetdispat::ctl_start_dispatcher, &record, size)) return false;
    // The drop request's result does not change the return value.
    if (second_group_sent) set_dropping_recving_packet_probability(dispatcher_drop_value);
    return true;
}

bool driver_interface::stop_net_dispatcher() { return plain_request(kvnetdispat::ctl_stop_dispatcher); }

bool driver_interface::set_dropping_recving_packet_probability(std::uint32_t value) {
    return plain_request(kvnetdispat::ctl_set_drop_probability, &value, sizeof value);
}

}  // namespace kvnet
