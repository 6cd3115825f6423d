/*
 * Wraps BSD socket calls for IPv4 TCP, UDP and raw ICMP. Each errno is translated into the
 * system's socket error numbers and kept in a per-thread error that last_socket_error reads.
 * Addresses and ports go into sockaddr_in unchanged. While a raw_icmp_script is installed, its
 * pair end stands in for a raw ICMP socket: IP option calls succeed without effect, and send_to
 * sends on the connected pair or fails with the script's chosen error. close_socket has the script
 * forget a descriptor before closing it.
 */
#include "platform/socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/raw_icmp_script.h"

namespace platform {
namespace {

thread_local int last_error = 0;

// Records the translated error and returns socket_failure so callers can simply return
// fail(errno).
int fail(int error_number) {
    last_error = socket_error_from_errno(error_number);
    return socket_failure;
}

// No byte swapping is done; address and port are stored as given.
sockaddr_in ipv4(std::uint32_t address, std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = address;
    sa.sin_port = port;
    return sa;
}

// A negative descriptor becomes invalid_socket with its error recorded.
socket_t opened(int fd) {
    if (fd < 0) last_error = socket_error_from_errno(errno);
    return fd < 0 ? invalid_socket : fd;
}

}  // namespace

int last_socket_error() { return last_error; }

int socket_error_from_errno(int error) {
    // Any errno not listed becomes wsa_general_failure.
    switch (error) {
        case EAGAIN: return wsa_would_block;
        case EINPROGRESS: return wsa_would_block;  // a pending connect on a non-blocking socket
        case EALREADY: return wsa_in_progress;
        case EMSGSIZE: return wsa_message_too_long;
        case EADDRINUSE: return wsa_address_in_use;
        case ENETDOWN: return wsa_network_down;
        case ENETUNREACH: return wsa_host_unreachable;
        case EHOSTUNREACH: return wsa_host_unreachable;
        case ECONNRESET: return wsa_connection_reset;
        case ENOBUFS: return wsa_no_buffers;
        case ENOTCONN: return wsa_not_connected;
        case ETIMEDOUT: return wsa_timed_out;
        case ECONNREFUSED: return wsa_connection_refused;
        case EACCES: return wsa_access;
        case EPERM: return wsa_access;
        case EINVAL: return wsa_invalid_argument;
        case EBADF: return wsa_not_socket;
        case ENOTSOCK: return wsa_not_socket;
        default: return wsa_general_failure;
    }
}

socket_t open_tcp_socket() { return opened(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP)); }
socket_t open_udp_socket() { return opened(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP)); }

socket_t open_raw_icmp_socket() {
    int scripted = -1;
    // Whenever a script is installed the scripted path is taken, even if its pair failed (scripted
    // is then -1), so no real raw socket opens under a test.
    if (raw_icmp_script::open_scripted(scripted)) return opened(scripted);
    return opened(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
}

void close_socket(socket_t s) {
    if (s == invalid_socket) return;
    // Forgotten before closing because the kernel may give the same number to a later socket,
    // which must not be taken for a scripted one.
    raw_icmp_script::forget(s);
    ::close(s);
}

bool set_non_blocking(socket_t s) {
    const int flags = ::fcntl(s, F_GETFL);
    // Reading the flags first means only O_NONBLOCK is added; the comma expression records the
    // error and then yields false.
    if (flags < 0 || ::fcntl(s, F_SETFL, flags | O_NONBLOCK) < 0) return fail(errno), false;
    return true;
}

bool set_ttl(socket_t s, int ttl) {
    // A scripted AF_UNIX end has no IP options, so the call just reports success.
    if (raw_icmp_script::is_scripted(s)) return true;
    if (::setsockopt(s, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) != 0) return fail(errno), false;
    return true;
}

bool set_type_of_service(socket_t s, int tos) {
    if (raw_icmp_script::is_scripted(s)) return true;
    if (::setsockopt(s, IPPROTO_IP, IP_TOS, &tos, sizeof tos) != 0) return fail(errno), false;
    return true;
}

bool bind_any(socket_t s, std::uint16_t port) {
    if (raw_icmp_script::is_scripted(s)) return true;
    const sockaddr_in sa = ipv4(INADDR_ANY, port);
    if (::bind(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return fail(errno), false;
    return true;
}

bool local_port(socket_t s, std::uint16_t& port) {
    sockaddr_in sa{};
    socklen_t length = sizeof sa;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &length) != 0 || sa.sin_family != AF_INET)
        return fail(errno), false;
    port = ntohs(sa.sin_port);
    return true;
}

int send_to(socket_t s, const void* data, std::size_t size, std::uint32_t address, std::uint16_t port) {
    // The scripted pair is already connected, so address and port go unused.
    if (raw_icmp_script::is_scripted(s)) {
        if (const int error = raw_icmp_script::scripted_send_error()) {
            last_error = error;
            return socket_failure;
        }
        return send_bytes(s, data, size);
    }
    const sockaddr_in sa = ipv4(address, port);
    const ssize_t sent = ::sendto(s, data, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    return sent < 0 ? fail(errno) : static_cast<int>(sent);
}

int send_bytes(socket_t s, const void* data, std::size_t size) {
    const ssize_t sent = ::send(s, data, size, MSG_NOSIGNAL);
    return sent < 0 ? fail(errno) : static_cast<int>(sent);
}

int receive_from(socket_t s, void* buffer, std::size_t size, std::uint32_t* from) {
    sockaddr_in sa{};
    socklen_t length = sizeof sa;
    const ssize_t got = ::recvfrom(s, buffer, size, 0, reinterpret_cast<sockaddr*>(&sa), &length);
    if (got < 0) return fail(errno);
    // from is 0 when the sender is not IPv4, as with the scripted pair.
    if (from) *from = sa.sin_family == AF_INET ? sa.sin_addr.s_addr : 0;
    return static_cast<int>(got);
}

int receive_bytes(socket_t s, void* buffer, std::size_t size) {
    const ssize_t got = ::recv(s, buffer, size, 0);
    return got < 0 ? fail(errno) : static_cast<int>(got);
}

int connect_to(socket_t s, std::uint32_t address, std::uint16_t port) {
    const sockaddr_in sa = ipv4(address, port);
    if (::connect(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) return 0;
    return fail(errno);
}

int connect_result(socket_t s) {
    int error = 0;
    socklen_t length = sizeof error;
    // SO_ERROR holds the pending connect's outcome; 0 means it succeeded.
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return socket_error_from_errno(errno);
    return error == 0 ? 0 : socket_error_from_errno(error);
}

std::uint16_t internet_checksum(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    std::uint32_t sum = 0;
    // Bytes pair up as little-endian words, so 0x01 0x02 adds 0x0201.
    for (std::size_t i = 0; i + 1 < size; i += 2) sum += static_cast<std::uint32_t>(bytes[i] | (bytes[i + 1] << 8));
    // An odd last byte is added as a low byte. The loop that follows folds carries back in, so
    // 0x12345 becomes 0x2346.
    if (size % 2) sum += bytes[size - 1];
    while (sum >> 16) sum = (sum & 0xFFFFu) + (sum >> 16);
    // Summed as little-endian words, so the result stores as it is in memory order.
    return static_cast<std::uint16_t>(~sum);
}

}  // namespace platform
