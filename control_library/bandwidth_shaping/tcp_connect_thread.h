#pragma once
// The TCP connect probe: about once a second a connection attempt to the target hop,
// reported with the time the hop took to answer (accepted or refused alike), or as lost
// when it does not answer within 4 seconds.
#include <atomic>
#include <cstdint>

#include "control_library/bandwidth_shaping/probe_status_handler.h"
#include "control_library/core/thread.h"

namespace kvnet {

// The destination port field of the attempts for a random value: 55000 + value % 5000,
// stored as it is, so on the wire the port is this number with its bytes swapped.
std::uint16_t tcp_probe_port_field(int random_value);

class tcp_connect_thread : public thread {
public:
    tcp_connect_thread() = default;
    ~tcp_connect_thread() override = default;

    bool set_target(std::uint32_t target);
    // May be changed (or cleared) while the probe runs; each report reads it afresh.
    void set_handler(tcp_connect_status_handler* handler) { handler_.store(handler); }

    static constexpr std::uint32_t answer_wait = 4000;
    static constexpr std::uint32_t attempt_period = 1000;
    static constexpr std::uint32_t retry_pause = 100;

protected:
    void run() override;

private:
    void report(std::uint8_t kind, std::uint16_t flag, std::uint32_t value);

    std::atomic<std::uint32_t> target_{0};
    std::atomic<tcp_connect_status_handler*> handler_{nullptr};
};

}  // namespace kvnet
