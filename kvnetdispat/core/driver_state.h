#pragma once
// Everything the stand-in knows, and the one entry through which every request reaches
// it. State is kept per client connection, as a driver keeps it per open handle: a
// client's endpoint registrations, statistics switch, dispatcher parameters, limits and
// flows go when the client does. Not thread-safe: the server calls it from one thread.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "kvnetdispat/core/endpoint_index.h"
#include "kvnetdispat/core/flow_table.h"
#include "kvnetdispat/core/packet_parser.h"
#include "kvnetdispat/core/traffic_counters.h"
#include "kvnetdispat_protocol.h"

namespace kvnetdispat {

struct speed_pair {
    std::uint32_t value_a;
    std::uint32_t value_b;
};

struct client_state {
    bool privileged = false;  // root: may use the test and diagnostic requests
    std::map<endpoint_key, std::uint32_t> endpoints;
    bool statistics_on = false;
    std::vector<dispatcher_params> dispatcher;  // empty while stopped
    std::array<std::optional<speed_pair>, 2> total_speed;
    std::map<std::pair<std::uint8_t, std::uint32_t>, std::uint32_t> process_speeds;  // (kind, first) -> second
    std::optional<std::uint32_t> drop_probability;
    std::uint64_t heartbeats = 0;
};

class driver_state {
public:
    client_id open_client(bool privileged);
    void close_client(client_id client);

    // One request; returns the status and leaves at most `output_capacity` bytes in `output`.
    std::uint32_t handle(client_id client, std::uint32_t control_code, std::span<const std::uint8_t> input,
                         std::uint32_t output_capacity, std::vector<std::uint8_t>& output);

    // Traffic seen on the wire, or injected by a test.
    void count(std::uint32_t process_id, std::uint8_t direction, std::uint64_t bytes);
    // A captured packet, attributed through the registered endpoints.
    void count_packet(const packet_view& packet);

    const endpoint_index& endpoints() const { return index_; }
    const traffic_counters& counters() const { return counters_; }
    const client_state* client(client_id id) const;
    std::size_t client_count() const { return clients_.size(); }
    std::size_t flow_count() const { return flows_.size(); }
    const flow_table& flows() const { return flows_; }

private:
    using status = std::uint32_t;
    using bytes = std::span<const std::uint8_t>;

    status set_endpoints(client_state& c, std::uint32_t code, bytes input);
    void clear_endpoints(client_state& c);
    status query_statistics(client_state& c, bytes input, std::vector<std::uint8_t>& output, std::uint32_t capacity);
    status set_process_speed(client_state& c, bytes input);
    status set_total_speed(client_state& c, bytes input);
    status start_dispatcher(client_state& c, bytes input);
    status create_flow(client_id id, bytes input, std::vector<std::uint8_t>& output, std::uint32_t capacity);
    status change_flow(client_id id, std::uint32_t code, bytes input, std::vector<std::uint8_t>& output);
    status query_flow(client_id id, bytes input, std::vector<std::uint8_t>& output);
    status change_mask(client_id id, std::uint32_t code, bytes input, std::vector<std::uint8_t>& output);
    status inject_traffic(client_state& c, bytes input);
    status query_registrations(client_state& c, std::vector<std::uint8_t>& output, std::uint32_t capacity);
    status query_flows(client_state& c, std::vector<std::uint8_t>& output, std::uint32_t capacity);
    void append_process_list(std::uint8_t direction, std::vector<std::uint8_t>& output, std::uint32_t capacity);

    std::map<client_id, client_state> clients_;
    client_id next_client_ = 1;
    endpoint_index index_;
    traffic_counters counters_;
    flow_table flows_;
};

}  // namespace kvnetdispat
