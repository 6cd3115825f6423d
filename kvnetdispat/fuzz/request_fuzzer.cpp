// libFuzzer target for the stand-in's request decoding. The input is a script of
// requests from three clients (one root), with disconnects and traffic in between:
//   u8 action, u8 code choice, u16 capacity, u16 input length, input bytes ...
// The action's low two bits pick the client; bit 7 disconnects it and opens a fresh one
// instead of sending, bit 6 counts the input's first bytes as traffic, bit 5 takes the
// input as a captured frame (cooked header v1 or v2 by the choice's low bit). The code choice
// picks one of the served codes when below their number, else the code is taken raw
// from the input's first four bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kvnetdispat/core/driver_state.h"
#include "kvnetdispat_protocol.h"

namespace {

using namespace kvnetdispat;

constexpr std::uint32_t served[] = {
    ctl_register_endpoints, ctl_unregister_endpoints, ctl_add_endpoints,   ctl_remove_endpoints,
    ctl_heartbeat,          ctl_start_statistics,     ctl_stop_statistics, ctl_query_statistics,
    ctl_set_process_speed,  ctl_set_total_speed,      ctl_start_dispatcher, ctl_stop_dispatcher,
    ctl_create_flow,        ctl_destroy_flow,         ctl_set_flow_speed,  ctl_set_flow_prior,
    ctl_set_flow_section_speed, ctl_query_flow,       ctl_insert_flow_mask, ctl_remove_flow_mask,
    ctl_set_drop_probability, ctl_inject_traffic,     ctl_query_registrations,
};
constexpr std::size_t served_count = sizeof served / sizeof served[0];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    driver_state state;
    client_id clients[3] = {state.open_client(true), state.open_client(false), state.open_client(false)};
    std::vector<std::uint8_t> output;
    std::size_t at = 0;
    while (at + 6 <= size) {
        const std::uint8_t action = data[at];
        const std::uint8_t choice = data[at + 1];
        std::uint16_t capacity = 0, length = 0;
        std::memcpy(&capacity, data + at + 2, 2);
        std::memcpy(&length, data + at + 4, 2);
        at += 6;
        if (length > size - at) length = static_cast<std::uint16_t>(size - at);
        const std::uint8_t* input = data + at;
        at += length;
        client_id& client = clients[(action & 3) % 3];
        if (action & 0x80) {
            state.close_client(client);
            client = state.open_client((action & 3) == 0);
            continue;
        }
        if (action & 0x20) {
            const auto header = (choice & 1) ? cooked_header::v2 : cooked_header::v1;
            const packet_view packet = parse_cooked_frame(header, input, length);
            if (packet.kind == packet_kind::attributable && packet.protocol != protocol_tcp && packet.protocol != protocol_udp)
                __builtin_trap();
            state.count_packet(packet);
            continue;
        }
        if ((action & 0x40) && length >= 5) {
            std::uint32_t pid = 0;
            std::memcpy(&pid, input, 4);
            state.count(pid, input[4] & 1, length);
        }
        std::uint32_t code = 0;
        if (choice < served_count)
            code = served[choice];
        else if (length >= 4)
            std::memcpy(&code, input, 4);
        const std::uint32_t status = state.handle(client, code, {input, length}, capacity, output);
        // The promises the server relies on.
        if (output.size() > capacity) __builtin_trap();
        if (status != 0 && !output.empty()) __builtin_trap();
    }
    for (client_id c : clients) state.close_client(c);
    if (state.endpoints().size() != 0 || state.flow_count() != 0) __builtin_trap();  // everything released
    return 0;
}
