/*
 * Times one-byte UDP probes to a far address by catching the ICMP time-exceeded replies on a raw
 * socket, on a worker thread. `init_probe` must open both sockets before `start`. Each round of
 * `run` reports probes older than `loss_age` as lost, sends a probe once its pause has passed,
 * then waits up to `round_wait` for the stop event or an ICMP datagram and settles the probe it
 * answers. `outstanding_` keeps destination ports in send order and `send_ticks_` maps each one to
 * its send tick; `drop_oldest` removes a port from both so they stay in step.
 */
#include "control_library/bandwidth_shaping/udp_connect_thread.h"

#include <arpa/inet.h>
#include <poll.h>

#include <algorithm>

#include "control_library/route_discovery/address_class.h"
#include "control_library/route_discovery/default_addresses.h"
#include "platform/tick.h"
#include "platform/timed_wait.h"

namespace kvnet {
namespace {

// A time-exceeded reply with 20-byte IP headers quotes the probe's UDP header at bytes 48 to 55,
// so 56 bytes are needed to read both of its ports.
constexpr std::size_t min_message = 56;
constexpr std::size_t max_datagram = 1024;
constexpr std::uint8_t time_exceeded = 11;
// Ports beyond this range would not fit in 16 bits.
constexpr std::uint32_t widest_port_range = 65536 - udp_connect_thread::first_port;

std::uint16_t read_be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

}  // namespace

// Ports step up by one from `first_port` and wrap within `range`; e.g. pause 1000 with one
// outstanding probe gives range 121, so 18000 becomes 18001, and 18120 wraps to 18000 because 121
// % 121 is 0.
std::uint16_t next_probe_port(std::uint16_t port, std::uint32_t pause, const probe_send_ticks& send_ticks) {
    // A pause of 0 would divide by zero; the range is clamped so ports stay 16-bit.
    const std::uint32_t range =
        std::min<std::uint32_t>(120000 / std::max<std::uint32_t>(pause, 1) + static_cast<std::uint32_t>(send_ticks.size()),
                                widest_port_range);
    std::uint32_t next = port;
    for (std::uint32_t tries = 0; tries <= range; ++tries) {
        next = ((next - 17999u) % 65536u) % range + udp_connect_thread::first_port;
        if (!send_ticks.count(static_cast<std::uint16_t>(next))) break;
    }
    return static_cast<std::uint16_t>(next);
}

std::optional<std::uint16_t> match_time_exceeded(const std::uint8_t* d, std::size_t length, std::uint16_t local_port,
                                                 const probe_send_ticks& send_ticks) {
    // `d[20]` is the ICMP type that follows the outer IP header; in the quoted UDP header the
    // probe's source port is at 48 and its destination port at 50.
    if (length < min_message || d[20] != time_exceeded) return std::nullopt;
    const std::uint16_t quoted_source = read_be16(d + 48);
    // A local port of 0 means it is not yet known, so any source port is accepted.
    if (local_port != 0 && quoted_source != local_port) return std::nullopt;
    const std::uint16_t port = read_be16(d + 50);
    if (!send_ticks.count(port)) return std::nullopt;
    return port;
}

udp_connect_thread::udp_connect_thread() : udp_connect_thread(parse_ipv4(default_server_address)) {}

udp_connect_thread::udp_connect_thread(std::uint32_t destination) : destination_(destination) {}

udp_connect_thread::~udp_connect_thread() { close_sockets(); }

// Each failure closes both sockets and returns false, so true means both are open and
// non-blocking; the TTL decides at which hop the probe expires.
bool udp_connect_thread::init_probe(int ttl) {
    udp_socket_.reset(platform::open_udp_socket());
    if (!udp_socket_.valid()) {
        close_sockets();
        return false;
    }
    if (!platform::set_ttl(udp_socket_.get(), ttl)) {
        close_sockets();
        return false;
    }
    platform::set_non_blocking(udp_socket_.get());
    icmp_socket_.reset(platform::open_raw_icmp_socket());
    if (!icmp_socket_.valid() || !platform::bind_any(icmp_socket_.get(), 0)) {
        close_sockets();
        return false;
    }
    platform::set_non_blocking(icmp_socket_.get());
    return true;
}

void udp_connect_thread::close_sockets() {
    // Joins a run that has ended as well: its system thread may still be finishing.
    stop();
    // The run thread reads both sockets, so they are released only after `stop` has joined it.
    udp_socket_.reset();
    icmp_socket_.reset();
}

void udp_connect_thread::report(std::uint8_t kind, std::uint16_t flag, std::uint32_t value) {
    if (handler_) handler_->on_status(kind, flag, value);
}

void udp_connect_thread::drop_oldest() {
    send_ticks_.erase(outstanding_.front());
    outstanding_.pop_front();
}

// Example: with 18000, 18001 and 18002 outstanding and an answer for 18001, 18000 is reported with
// flag 1 and its age, 18001 with flag 0 and its elapsed ticks, and 18002 stays outstanding; ages
// run to `now`, the tick taken at the top of the round.
void udp_connect_thread::settle(std::uint16_t answered, std::uint32_t now) {
    while (!outstanding_.empty() && outstanding_.front() != answered) {
        auto tick = send_ticks_.find(outstanding_.front());
        report(report_result, 1, tick == send_ticks_.end() ? 0 : platform::ticks_between(tick->second, now));
        drop_oldest();
    }
    if (outstanding_.empty()) return;
    report(report_result, 0, platform::ticks_between(send_ticks_[answered], now));
    drop_oldest();
}

void udp_connect_thread::run() {
    std::uint16_t port = first_port;
    std::uint32_t pause = no_handler_pause;
    report(report_started, 1, 0);
    for (;;) {
        const std::uint32_t now = platform::tick_count();
        if (handler_) pause = handler_->probe_interval();

        // Probes sit in send order, so the sweep stops at the first one that is not yet older than
        // `loss_age`.
        while (!outstanding_.empty()) {
            auto tick = send_ticks_.find(outstanding_.front());
            if (tick == send_ticks_.end() || platform::ticks_between(tick->second, now) <= loss_age) break;
            report(report_result, 1, platform::ticks_between(tick->second, now));
            drop_oldest();
        }

        // `next_send_tick_` starts at 0, so the first round sends; a failed send ends the run.
        if (now > next_send_tick_) {
            const std::uint8_t zero = 0;
            if (platform::send_to(udp_socket_.get(), &zero, 1, destination_, htons(port)) < 0) break;
            if (local_port_ == 0) platform::local_port(udp_socket_.get(), local_port_);
            outstanding_.push_back(port);
            send_ticks_[port] = now;
            port = next_probe_port(port, pause, send_ticks_);
            next_send_tick_ = now + pause;
        }

        const int woke = platform::timed_wait_any(
            {stop_event(), platform::waitable::socket(icmp_socket_.get(), POLLIN)}, round_wait);
        // Index 0 is the stop event and index 1 the ICMP socket; any result other than these or a
        // timeout ends the run.
        if (woke == 0) break;
        if (woke == 1) {
            std::uint8_t datagram[max_datagram];
            const int got = platform::receive_from(icmp_socket_.get(), datagram, sizeof datagram, nullptr);
            if (got < 0) {
                if (platform::last_socket_error() == platform::wsa_would_block) continue;
                break;
            }
            if (auto answered = match_time_exceeded(datagram, static_cast<std::size_t>(got), local_port_, send_ticks_))
                settle(*answered, now);
        } else if (woke == platform::wait_timeout) {
            // Once the oldest probe has waited over `slow_age` ticks, the next send moves to 1000
            // ticks from now: with a 20000-tick pause that is sooner, and with a 500-tick pause it
            // is later.
            if (!outstanding_.empty()) {
                auto tick = send_ticks_.find(outstanding_.front());
                if (tick != send_ticks_.end() && platform::ticks_between(tick->second, now) > slow_age)
                    next_send_tick_ = now + 1000;
            }
        } else {
            break;
        }
    }
    icmp_socket_.reset();
    udp_socket_.reset();
    report(report_stopped, 1, 0);
}

}  // namespace kvnet
