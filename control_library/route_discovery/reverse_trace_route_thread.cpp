/*
 * Runs the reverse trace as a small state machine on this thread. It resolves the configured
 * server and port, opens a non-blocking TCP connection, sends the fixed request once the socket is
 * writable, and reads one length-prefixed reply. The first four-byte address in that reply becomes
 * the hop-3 result. run() calls step() once per pass, and waits on the stop event and the socket
 * only in the pending and await_reply states. Any step that returns false sets failed, and every
 * exit reports trace_finished.
 */
#include "control_library/route_discovery/reverse_trace_route_thread.h"

#include <arpa/inet.h>
#include <poll.h>

#include <cstring>

#include "control_library/core/al_setting_impl.h"
#include "control_library/route_discovery/address_class.h"
#include "control_library/route_discovery/default_addresses.h"
#include "platform/host_address.h"
#include "platform/timed_wait.h"

namespace kvnet {
namespace {

// Milliseconds each socket wait may take. Running out in either waiting state ends the trace with
// the fallback address rather than a failure.
constexpr std::uint32_t event_wait = 4000;
constexpr std::uint8_t request[8] = {0, 0, 0, 0, 1, 0, 1, 0};
constexpr std::uint16_t reply_marker = 0xFFFE;
constexpr std::uint16_t reverse_hop = 3;

// Little-endian: the bytes 10 00 00 00 give 16. The last byte is widened first, so shifting it by
// 24 stays in unsigned arithmetic.
std::uint32_t read_le32(const std::uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24; }

}  // namespace

reverse_trace_route_thread::reverse_trace_route_thread(trace_status_handler* handler) : handler_(handler) {}

reverse_trace_route_thread::~reverse_trace_route_thread() = default;

void reverse_trace_route_thread::run() {
    // Without a handler there is nobody to report to, so nothing is started.
    if (!handler_) return;
    handler_->on_status(trace_started, 0, 0);
    addresses_.clear();
    do {
        short network_events = 0;
        if (state_ == pending || state_ == await_reply) {
            // Pending waits for the connect to finish, which shows as writable; await_reply waits
            // for the reply, which shows as readable.
            const short wanted = state_ == pending ? POLLOUT : POLLIN;
            const int woke = platform::timed_wait_any(
                {stop_event(), platform::waitable::socket(socket_.get(), wanted)}, event_wait);
            // Index 0 is the stop event, so stopping ends the loop without a result.
            if (woke == 0) break;
            if (woke == platform::wait_timeout) {
                // The server may be out of reach; the operator's fixed address stands in.
                handler_->on_status(trace_result, reverse_hop, parse_ipv4(default_fallback_address));
                break;
            }
            // The wait only says the socket is ready. A zero-timeout poll reads which events it
            // has, so send_request can check them.
            pollfd which{socket_.get(), static_cast<short>(POLLIN | POLLOUT), 0};
            ::poll(&which, 1, 0);
            network_events = which.revents;
        }
        step(network_events);
        if (state_ == replied) {
            // A body shorter than four bytes yields no address, so the exchange succeeds but no
            // result is reported.
            if (!addresses_.empty()) handler_->on_status(trace_result, reverse_hop, addresses_.front());
            break;
        }
        if (state_ == failed) {
            handler_->on_status(trace_failed, 0, 0);
            break;
        }
    } while (!stop_event().try_wait());
    handler_->on_status(trace_finished, 0, 0);
    socket_.reset();
    addresses_.clear();
}

void reverse_trace_route_thread::step(short network_events) {
    bool ok = false;
    switch (state_) {
        case resolve: ok = resolve_server(); break;
        case connect: ok = open_and_connect(); break;
        case pending: ok = send_request(network_events); break;
        case await_reply: ok = read_reply(); break;
        default: break;
    }
    if (!ok) state_ = failed;
}

bool reverse_trace_route_thread::resolve_server() {
    const std::string server = settings().get_string("network_monitor", "reverse_server", default_reverse_server);
    port_ = static_cast<std::uint16_t>(settings().get_int("network_monitor", "reverse_port", default_reverse_port));
    std::uint32_t address = parse_ipv4(server.c_str());
    // Text that does not parse as a dotted address is looked up by name. An address of 0 is
    // refused either way.
    if (address == INADDR_NONE && !platform::resolve_ipv4(server, address)) return false;
    if (address == 0) return false;
    server_ = address;
    state_ = connect;
    return true;
}

bool reverse_trace_route_thread::open_and_connect() {
    socket_.reset(platform::open_tcp_socket());
    if (!socket_.valid() || !platform::set_non_blocking(socket_.get())) return false;
    // A non-blocking connect normally reports would-block. Its outcome is read in send_request
    // once the socket turns writable.
    if (platform::connect_to(socket_.get(), server_, htons(port_)) != 0 &&
        platform::last_socket_error() != platform::wsa_would_block)
        return false;
    state_ = pending;
    return true;
}

bool reverse_trace_route_thread::send_request(short network_events) {
    if (!(network_events & (POLLOUT | POLLERR | POLLHUP))) return false;
    // Writable, error or hang-up events only mean the connect has ended; connect_result says
    // whether it succeeded.
    if (platform::connect_result(socket_.get()) != 0) return false;
    if (platform::send_bytes(socket_.get(), request, sizeof request) < 0 &&
        platform::last_socket_error() != platform::wsa_would_block)
        return false;
    state_ = await_reply;
    return true;
}

bool reverse_trace_route_thread::read_reply() {
    std::uint8_t header[8];
    if (!receive_exactly(header, sizeof header)) return false;
    // Bytes 0-3 hold the body length and bytes 6-7 must equal reply_marker, both little-endian, so
    // the marker arrives as FE FF. Bytes 4-5 are not checked.
    const std::uint32_t body_length = read_le32(header);
    const std::uint16_t marker = static_cast<std::uint16_t>(header[6] | header[7] << 8);
    if (marker != reply_marker || body_length == 0 || body_length > max_body_length) return false;
    std::vector<std::uint8_t> body(body_length);
    if (!receive_exactly(body.data(), body.size())) return false;
    // Each whole four bytes is one address. A 10-byte body yields two addresses and its last two
    // bytes are ignored.
    for (std::size_t at = 0; at + 4 <= body.size(); at += 4) {
        std::uint32_t address;
        std::memcpy(&address, body.data() + at, 4);  // network order as it stands
        addresses_.push_back(address);
    }
    state_ = replied;
    return true;
}

bool reverse_trace_route_thread::receive_exactly(std::uint8_t* buffer, std::size_t size) {
    std::size_t got = 0;
    // Loops because a receive may return fewer bytes than asked. A return of zero (peer closed) or
    // an error fails the read.
    while (got < size) {
        const int n = platform::receive_bytes(socket_.get(), buffer + got, size - got);
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace kvnet
