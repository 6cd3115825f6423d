#pragma once
// Sockets as the product uses them: IPv4 TCP, UDP and raw ICMP, non-blocking, with the
// system's socket error numbers (10035 would block, 10065 host unreachable, ...) in
// place of errno. Addresses are u32 in network byte order; ports are passed exactly as
// they go into the address structure (network byte order unless a caller says otherwise).
//
// Raw ICMP sockets can be replaced by a test script (raw_icmp_script.h); every call
// here then works on the scripted socket unchanged.
#include <cstddef>
#include <cstdint>

namespace platform {

using socket_t = int;
inline constexpr socket_t invalid_socket = -1;
inline constexpr int socket_failure = -1;

// The system's socket error numbers.
inline constexpr int wsa_would_block = 10035;
inline constexpr int wsa_in_progress = 10036;
inline constexpr int wsa_message_too_long = 10040;
inline constexpr int wsa_address_in_use = 10048;
inline constexpr int wsa_network_down = 10050;
inline constexpr int wsa_network_unreachable = 10051;
inline constexpr int wsa_connection_reset = 10054;
inline constexpr int wsa_no_buffers = 10055;
inline constexpr int wsa_not_connected = 10057;
inline constexpr int wsa_timed_out = 10060;
inline constexpr int wsa_connection_refused = 10061;
inline constexpr int wsa_host_unreachable = 10065;
inline constexpr int wsa_access = 10013;
inline constexpr int wsa_invalid_argument = 10022;
inline constexpr int wsa_not_socket = 10038;
inline constexpr int wsa_general_failure = 10004;

// The error of the last failed socket call on this thread.
int last_socket_error();
// Translation of an errno value. A send to a destination without a route (ENETUNREACH)
// counts as "host unreachable", the answer the product's system gives for it.
int socket_error_from_errno(int error);

socket_t open_tcp_socket();
socket_t open_udp_socket();
socket_t open_raw_icmp_socket();
void close_socket(socket_t s);

bool set_non_blocking(socket_t s);
bool set_ttl(socket_t s, int ttl);
bool set_type_of_service(socket_t s, int tos);
// Binds to any local address and the given port (network order).
bool bind_any(socket_t s, std::uint16_t port);
// Local port in host order, or false.
bool local_port(socket_t s, std::uint16_t& port);

// Bytes sent, or socket_failure with last_socket_error set.
int send_to(socket_t s, const void* data, std::size_t size, std::uint32_t address, std::uint16_t port);
int send_bytes(socket_t s, const void* data, std::size_t size);
// Bytes received (0: closed by the peer), or socket_failure. `from` may be null.
int receive_from(socket_t s, void* buffer, std::size_t size, std::uint32_t* from);
int receive_bytes(socket_t s, void* buffer, std::size_t size);

// 0 when connected at once; socket_failure with wsa_would_block when the connection is
// pending on a non-blocking socket; socket_failure with another error otherwise.
int connect_to(socket_t s, std::uint32_t address, std::uint16_t port);
// The outcome of a pending connection once the socket became writable: 0 or an error.
int connect_result(socket_t s);

// RFC 1071 checksum of `data`, to be stored as it is in memory order.
std::uint16_t internet_checksum(const void* data, std::size_t size);

// Owns one socket.
class socket_handle {
public:
    socket_handle() = default;
    explicit socket_handle(socket_t s) : s_(s) {}
    ~socket_handle() { reset(); }
    socket_handle(socket_handle&& other) noexcept : s_(other.release()) {}
    socket_handle& operator=(socket_handle&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    socket_handle(const socket_handle&) = delete;
    socket_handle& operator=(const socket_handle&) = delete;

    socket_t get() const { return s_; }
    bool valid() const { return s_ != invalid_socket; }
    socket_t release() {
        socket_t s = s_;
        s_ = invalid_socket;
        return s;
    }
    void reset(socket_t s = invalid_socket) {
        if (s_ != invalid_socket) close_socket(s_);
        s_ = s;
    }

private:
    socket_t s_ = invalid_socket;
};

}  // namespace platform
