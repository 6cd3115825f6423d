#pragma once
// Receivers of the probes' reports. Every probe reports each step as a status kind with
// a flag and a value, and asks its handler for the pause between two attempts. Each
// probe has its own interface type, so that one object (the controller) can receive all
// three kinds through separate adapters and tell them apart.
#include <cstdint>

namespace kvnet {

enum probe_report : std::uint8_t {
    report_started = 0,
    report_result = 1,
    report_stopped = 2,
    report_sent = 4,
};

template <typename Probe>
class status_handler {
public:
    virtual ~status_handler() = default;
    // `flag` of a result is 1 for a lost or failed attempt, 0 otherwise.
    virtual void on_status(std::uint8_t kind, std::uint16_t flag, std::uint32_t value) = 0;
    // Milliseconds between two attempts.
    virtual std::uint32_t probe_interval() = 0;
};

using ping_status_handler = status_handler<struct ping_probe_tag>;
using tcp_connect_status_handler = status_handler<struct tcp_connect_probe_tag>;
using udp_connect_status_handler = status_handler<struct udp_connect_probe_tag>;

}  // namespace kvnet
