#pragma once
// The system's ICMP echo functions, entry points of the built-in modules "iphlpapi.dll"
// and "icmp.dll": IcmpCreateFile, IcmpSendEcho2, IcmpParseReplies, IcmpCloseHandle.
// A handle owns a raw ICMP socket and a service thread; IcmpSendEcho2 with an event
// sends at once and returns 0 with the last error 997 (pending); when the answer (an
// echo reply, or an ICMP error quoting this request) or the timeout comes, one reply
// record is written to the caller's buffer and the event is signalled. A request that
// cannot be issued at all returns 0 with another error and signals nothing.
#include <cstdint>

#include "platform/event.h"

namespace platform {

using icmp_handle = void*;
inline icmp_handle const invalid_icmp_handle = reinterpret_cast<icmp_handle>(~std::uintptr_t{0});

struct ip_option_information {
    std::uint8_t ttl;
    std::uint8_t tos;
    std::uint8_t flags;
    std::uint8_t options_size;
    std::uint8_t* options_data;
};

// One reply record as the functions write it; the echoed data follows the records.
struct icmp_echo_reply {
    std::uint32_t address;  // network order: who answered
    std::uint32_t status;
    std::uint32_t round_trip_time;  // ms
    std::uint16_t data_size;
    std::uint16_t reserved;  // number of replies in the buffer (0 after a timeout)
    void* data;
    ip_option_information options;
};

// Statuses of a reply.
inline constexpr std::uint32_t ip_success = 0;
inline constexpr std::uint32_t ip_buf_too_small = 11001;
inline constexpr std::uint32_t ip_dest_net_unreachable = 11002;
inline constexpr std::uint32_t ip_dest_host_unreachable = 11003;
inline constexpr std::uint32_t ip_dest_prot_unreachable = 11004;
inline constexpr std::uint32_t ip_dest_port_unreachable = 11005;
inline constexpr std::uint32_t ip_req_timed_out = 11010;
inline constexpr std::uint32_t ip_ttl_expired_transit = 11013;
inline constexpr std::uint32_t ip_ttl_expired_reassem = 11014;
inline constexpr std::uint32_t ip_param_problem = 11015;
inline constexpr std::uint32_t ip_source_quench = 11016;
inline constexpr std::uint32_t ip_general_failure = 11050;

// Last errors of the functions.
inline constexpr std::uint32_t icmp_error_invalid_handle = 6;
inline constexpr std::uint32_t icmp_error_not_enough_memory = 8;
inline constexpr std::uint32_t icmp_error_invalid_parameter = 87;
inline constexpr std::uint32_t icmp_error_insufficient_buffer = 122;
inline constexpr std::uint32_t icmp_error_io_pending = 997;

// Entry-point types, for lookup by name.
using icmp_create_file_fn = icmp_handle (*)();
using icmp_send_echo2_fn = std::uint32_t (*)(icmp_handle handle, event* reply_event, void* apc_routine,
                                             void* apc_context, std::uint32_t destination, const void* request_data,
                                             std::uint16_t request_size, const ip_option_information* options,
                                             void* reply_buffer, std::uint32_t reply_size, std::uint32_t timeout_ms);
using icmp_parse_replies_fn = std::uint32_t (*)(void* reply_buffer, std::uint32_t reply_size);
using icmp_close_handle_fn = int (*)(icmp_handle handle);

icmp_handle IcmpCreateFile();
std::uint32_t IcmpSendEcho2(icmp_handle handle, event* reply_event, void* apc_routine, void* apc_context,
                            std::uint32_t destination, const void* request_data, std::uint16_t request_size,
                            const ip_option_information* options, void* reply_buffer, std::uint32_t reply_size,
                            std::uint32_t timeout_ms);
std::uint32_t IcmpParseReplies(void* reply_buffer, std::uint32_t reply_size);
int IcmpCloseHandle(icmp_handle handle);

// The last error set by these functions on the calling thread, and its setter for
// other implementations of the same entry points.
std::uint32_t icmp_last_error();
void set_icmp_last_error(std::uint32_t error);

}  // namespace platform
