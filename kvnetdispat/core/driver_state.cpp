/*
 * Keeps the service's per-client state and answers its control requests. open_client and
 * close_client manage client_state entries. handle() dispatches each request code to a handler
 * that validates the input bytes and fills output with raw records. count_packet feeds captured
 * traffic into the counters. Endpoint registrations from all clients are mirrored into index_,
 * which maps a packet's ports and addresses to the owning process, while counters_ and flows_
 * count the bytes per process.
 */
#include "kvnetdispat/core/driver_state.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "kvnetdispat/core/record_reader.h"
#include "kvnetdispat/core/status_codes.h"

namespace kvnetdispat {
namespace {

template <typename Record>
void append(std::vector<std::uint8_t>& output, const Record& record) {
    // Copies the record's bytes as laid out in memory, so the reply carries host byte order and
    // the record's own layout.
    const auto* raw = reinterpret_cast<const std::uint8_t*>(&record);
    output.insert(output.end(), raw, raw + sizeof(Record));
}

bool valid_direction(std::uint8_t direction) { return direction == direction_send || direction == direction_receive; }

}  // namespace

client_id driver_state::open_client(bool privileged) {
    // Ids come from an increasing counter, and operator[] creates a default client_state before
    // the privilege flag is set.
    const client_id id = next_client_++;
    clients_[id].privileged = privileged;
    return id;
}

void driver_state::close_client(client_id id) {
    auto found = clients_.find(id);
    if (found == clients_.end()) return;
    // The client's endpoints leave the shared index and its flows are destroyed before its entry
    // goes. An unknown id does nothing.
    clear_endpoints(found->second);
    flows_.destroy_all_of(id);
    clients_.erase(found);
}

const client_state* driver_state::client(client_id id) const {
    auto found = clients_.find(id);
    return found == clients_.end() ? nullptr : &found->second;
}

void driver_state::count(std::uint32_t process_id, std::uint8_t direction, std::uint64_t bytes) {
    counters_.count(process_id, direction, bytes);
    // Process 0 stands for traffic with no known owner. It is counted by counters_ but never
    // charged to a flow.
    if (process_id != 0) flows_.count(process_id, direction, bytes);
}

void driver_state::count_packet(const packet_view& packet) {
    if (packet.kind == packet_kind::skipped) return;
    std::uint32_t owner = 0;
    // TCP is matched on the local port plus the remote address and port, UDP on the local port
    // alone. A packet that is not attributable counts for process 0.
    if (packet.kind == packet_kind::attributable)
        owner = packet.protocol == protocol_tcp ? index_.tcp_owner(packet.local_port, packet.remote_address, packet.remote_port)
                                                : index_.udp_owner(packet.local_port);
    count(owner, packet.direction, packet.bytes);
}

std::uint32_t driver_state::handle(client_id id, std::uint32_t code, std::span<const std::uint8_t> input,
                                   std::uint32_t capacity, std::vector<std::uint8_t>& output) {
    output.clear();
    auto found = clients_.find(id);
    // An unknown client gets status_unknown_object, and an unknown code falls through as
    // status_unknown_request; both leave the output empty.
    if (found == clients_.end()) return status_unknown_object;
    client_state& c = found->second;
    status result = status_unknown_request;
    switch (code) {
        case ctl_register_endpoints:
        case ctl_add_endpoints:
        case ctl_remove_endpoints: result = set_endpoints(c, code, input); break;
        case ctl_unregister_endpoints:
            // Requests without arguments refuse any input bytes, so a stray payload is reported
            // rather than ignored.
            result = input.empty() ? status_success : status_invalid_record;
            if (result == status_success) clear_endpoints(c);
            break;
        case ctl_heartbeat:
            result = input.empty() ? status_success : status_invalid_record;
            if (result == status_success) ++c.heartbeats;
            break;
        case ctl_start_statistics:
        case ctl_stop_statistics:
            result = input.empty() ? status_success : status_invalid_record;
            if (result == status_success) c.statistics_on = code == ctl_start_statistics;
            break;
        case ctl_query_statistics: result = query_statistics(c, input, output, capacity); break;
        case ctl_set_process_speed: result = set_process_speed(c, input); break;
        case ctl_set_total_speed: result = set_total_speed(c, input); break;
        case ctl_start_dispatcher: result = start_dispatcher(c, input); break;
        case ctl_stop_dispatcher:
            result = input.empty() ? status_success : status_invalid_record;
            if (result == status_success) c.dispatcher.clear();
            break;
        case ctl_set_drop_probability: {
            std::uint32_t value = 0;
            result = read_exact(input, value) ? status_success : status_invalid_record;
            // The value is stored as given, with no range check.
            if (result == status_success) c.drop_probability = value;
            break;
        }
        case ctl_create_flow: result = create_flow(id, input, output, capacity); break;
        case ctl_destroy_flow:
        case ctl_set_flow_speed:
        case ctl_set_flow_prior:
        case ctl_set_flow_section_speed: result = change_flow(id, code, input, output); break;
        case ctl_query_flow: result = query_flow(id, input, output); break;
        case ctl_insert_flow_mask:
        case ctl_remove_flow_mask: result = change_mask(id, code, input, output); break;
        case ctl_inject_traffic: result = inject_traffic(c, input); break;
        case ctl_query_registrations: result = query_registrations(c, output, capacity); break;
        case ctl_query_flows: result = query_flows(c, output, capacity); break;
        default: break;
    }
    // Output is dropped on any failure and cut to capacity on success. The list replies size their
    // entries to fit, so they are cut mid-record only when capacity is smaller than their header.
    // Fixed-size replies are cut when capacity is smaller than their record.
    if (result != status_success) output.clear();
    if (output.size() > capacity) output.resize(capacity);
    return result;
}

void driver_state::clear_endpoints(client_state& c) {
    for (const auto& [key, pid] : c.endpoints) index_.remove(key, pid);
    c.endpoints.clear();
}

std::uint32_t driver_state::set_endpoints(client_state& c, std::uint32_t code, bytes input) {
    record_reader reader(input);
    std::uint32_t count = 0;
    // The input is a 32-bit count followed by exactly that many items; a count of 3 needs exactly
    // 3 * sizeof(endpoint_item) more bytes. Multiplying in size_t keeps a large count from
    // wrapping, and the size check comes before the vector is allocated.
    if (!reader.read(count) || reader.remaining() != std::size_t{count} * sizeof(endpoint_item))
        return status_invalid_record;
    std::vector<endpoint_item> items(count);
    for (auto& item : items) {
        reader.read(item);
        if (item.protocol != protocol_tcp && item.protocol != protocol_udp) return status_invalid_record;
    }
    // Every item is checked before anything changes, so a bad protocol leaves the registrations as
    // they were. Register replaces the whole set, while add and remove work on top of it.
    if (code == ctl_register_endpoints) clear_endpoints(c);
    for (const auto& item : items) {
        const endpoint_key key = key_of(item);
        auto existing = c.endpoints.find(key);
        // A key already held is first unregistered, so adding it again moves it to the new
        // process. A key repeated within one request ends with its last process.
        if (existing != c.endpoints.end()) {
            index_.remove(key, existing->second);
            c.endpoints.erase(existing);
        }
        if (code == ctl_remove_endpoints) continue;
        const std::uint32_t owner = item.process_id;  // packed: no reference to the field
        c.endpoints.emplace(key, owner);
        index_.add(key, owner);
    }
    return status_success;
}

void driver_state::append_process_list(std::uint8_t direction, std::vector<std::uint8_t>& output,
                                       std::uint32_t capacity) {
    std::vector<std::uint32_t> pids;
    index_.owners(pids);
    // Processes with registrations and processes with counters are merged, and sort plus unique
    // drops the duplicates.
    for (const auto& [pid, counts] : counters_.processes()) pids.push_back(pid);
    std::sort(pids.begin(), pids.end());
    pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
    std::erase(pids, 0u);  // sockets no process holds are not a process
    // The header carries the full count even when fewer entries fit. With room for 2 entries and 5
    // processes, it says 5 and only 2 entries follow.
    append(output, process_list_header{static_cast<std::uint32_t>(pids.size()), 0});
    const std::size_t room = capacity < sizeof(process_list_header)
                                 ? 0
                                 : (capacity - sizeof(process_list_header)) / sizeof(process_traffic_info);
    for (std::size_t i = 0; i < pids.size() && i < room; ++i)
        append(output, process_traffic_info{pids[i], {}, counters_.of_process(pids[i], direction)});
}

std::uint32_t driver_state::query_statistics(client_state& c, bytes input, std::vector<std::uint8_t>& output,
                                             std::uint32_t capacity) {
    statistics_query query{};
    if (!read_exact(input, query)) return status_invalid_record;
    // The input is checked before the on/off state, so a malformed query is reported as invalid
    // even while statistics are off.
    if (!c.statistics_on) return status_statistics_off;
    switch (query.kind) {
        case kind_total_sent:
        // The low bit of the kind is passed as the direction.
        case kind_total_received: append(output, counters_.total(query.kind & 1)); return status_success;
        case kind_process_sent:
        case kind_process_received:
            append(output, counters_.of_process(query.argument, query.kind & 1));
            return status_success;
        case kind_all_processes_sent:
        case kind_all_processes_received:
            append_process_list(query.kind & 1, output, capacity);
            return status_success;
        case kind_drop_statistic_id:
            // Forgets the counters kept for the id in argument. An id the counters do not know
            // gives status_unknown_object.
            return counters_.forget(query.argument) ? status_success : status_unknown_object;
        default: return status_invalid_record;
    }
}

std::uint32_t driver_state::set_process_speed(client_state& c, bytes input) {
    process_speed_request request{};
    // Kinds above 2 are refused. One value is kept per (kind, first_value), so a later request for
    // the same pair overwrites the earlier one.
    if (!read_exact(input, request) || request.kind > 2) return status_invalid_record;
    const std::uint8_t kind = request.kind;
    const std::uint32_t first = request.first_value;
    c.process_speeds[{kind, first}] = request.second_value;
    return status_success;
}

std::uint32_t driver_state::set_total_speed(client_state& c, bytes input) {
    total_speed_request request{};
    if (!read_exact(input, request) || !valid_direction(request.direction)) return status_invalid_record;
    // Each direction keeps one pair; setting it again replaces it.
    c.total_speed[request.direction] = speed_pair{request.value_a, request.value_b};
    return status_success;
}

std::uint32_t driver_state::start_dispatcher(client_state& c, bytes input) {
    record_reader reader(input);
    std::uint32_t count = 0;
    // One or two parameter groups are allowed, and with two they must name different valid
    // directions. A valid request replaces the previous groups whole.
    if (!reader.read(count) || count < 1 || count > 2 || reader.remaining() != count * sizeof(dispatcher_params))
        return status_invalid_record;
    std::vector<dispatcher_params> groups(count);
    for (auto& group : groups) reader.read(group);
    if (!valid_direction(groups[0].direction) || (count == 2 && (!valid_direction(groups[1].direction) ||
                                                                 groups[0].direction == groups[1].direction)))
        return status_invalid_record;
    c.dispatcher = std::move(groups);
    return status_success;
}

std::uint32_t driver_state::inject_traffic(client_state& c, bytes input) {
    // Only privileged clients may add counts. The injected bytes go through count(), exactly as
    // captured traffic of that process would.
    if (!c.privileged) return status_not_permitted;
    traffic_injection injection{};
    if (!read_exact(input, injection) || !valid_direction(injection.direction)) return status_invalid_record;
    count(injection.process_id, injection.direction, injection.bytes);
    return status_success;
}

std::uint32_t driver_state::query_registrations(client_state& c, std::vector<std::uint8_t>& output,
                                                std::uint32_t capacity) {
    if (!c.privileged) return status_not_permitted;
    const auto items = index_.items();
    // The header gives the numbers of clients, flows and endpoint items. As in the process list,
    // the item count stays whole even when fewer items fit.
    append(output, registrations_header{static_cast<std::uint32_t>(clients_.size()),
                                        static_cast<std::uint32_t>(flows_.size()),
                                        static_cast<std::uint32_t>(items.size())});
    const std::size_t room =
        capacity < sizeof(registrations_header) ? 0 : (capacity - sizeof(registrations_header)) / sizeof(endpoint_item);
    for (std::size_t i = 0; i < items.size() && i < room; ++i) append(output, items[i]);
    return status_success;
}

}  // namespace kvnetdispat
