#pragma once
// The UDP probe: every pause a one-byte datagram towards a far address, each time to a
// new destination port, with a TTL that makes it expire at the first public hop. That
// hop's time-exceeded message, caught on a raw ICMP socket and matched by the quoted
// ports, answers the probe; probes unanswered for 20 seconds are reported lost.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>

#include "control_library/bandwidth_shaping/probe_status_handler.h"
#include "control_library/core/thread.h"
#include "platform/socket.h"

namespace kvnet {

using probe_send_ticks = std::map<std::uint16_t, std::uint32_t>;

// The port after `port` for the given pause, skipping ports still outstanding.
std::uint16_t next_probe_port(std::uint16_t port, std::uint32_t pause, const probe_send_ticks& send_ticks);

// The outstanding destination port a received ICMP datagram answers, if any.
std::optional<std::uint16_t> match_time_exceeded(const std::uint8_t* datagram, std::size_t length,
                                                 std::uint16_t local_port, const probe_send_ticks& send_ticks);

class udp_connect_thread : public thread {
public:
    // Probes towards the built-in far address.
    udp_connect_thread();
    // Probes towards `destination` (network order) instead.
    explicit udp_connect_thread(std::uint32_t destination);
    ~udp_connect_thread() override;

    bool init_probe(int ttl);
    void close_sockets();
    // Set before start; the controller clears it only after stopping the probe.
    void set_handler(udp_connect_status_handler* handler) { handler_ = handler; }

    static constexpr std::uint16_t first_port = 18000;
    static constexpr std::uint32_t loss_age = 20000;
    static constexpr std::uint32_t slow_age = 5000;
    static constexpr std::uint32_t round_wait = 1000;
    static constexpr std::uint32_t no_handler_pause = 20000;

protected:
    void run() override;

private:
    void report(std::uint8_t kind, std::uint16_t flag, std::uint32_t value);
    // The oldest outstanding probe and everything before `answered` are given up; then
    // `answered` is reported as a result.
    void settle(std::uint16_t answered, std::uint32_t now);
    void drop_oldest();

    std::uint32_t destination_;
    platform::socket_handle udp_socket_;
    platform::socket_handle icmp_socket_;
    std::uint32_t next_send_tick_ = 0;
    std::uint16_t local_port_ = 0;
    udp_connect_status_handler* handler_ = nullptr;
    std::deque<std::uint16_t> outstanding_;
    probe_send_ticks send_ticks_;
};

}  // namespace kvnet
