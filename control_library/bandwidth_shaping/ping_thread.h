#pragma once
// The latency probe: one echo request at a time to the target, reported step by step to
// a ping_status_handler. Either through the system's ICMP echo functions (library mode)
// or through a raw ICMP socket with a hand-built request (raw mode). It only starts
// reporting after a calibration request has been answered quickly.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "control_library/bandwidth_shaping/probe_status_handler.h"
#include "control_library/core/thread.h"
#include "control_library/route_discovery/icmp_echo_loader.h"
#include "platform/event.h"
#include "platform/socket.h"

namespace kvnet {

// Size of the ICMP header in front of the raw request's 40-byte payload.
inline constexpr std::size_t icmp_head_size = 8;
inline constexpr std::size_t raw_request_size = icmp_head_size + 40;

// Writes the 48-byte echo request with `sequence` (stored in host order) into `buffer`.
void build_echo_request(std::uint8_t* buffer, std::size_t buffer_len, std::uint16_t sequence);

class ping_thread : public thread {
public:
    ping_thread(ping_status_handler* handler, std::uint32_t target, bool no_ttl_option);
    ~ping_thread() override;

    // Lets probing begin once calibrated.
    void wake();

    bool raw_mode() const { return raw_mode_; }
    bool has_raw_socket() const { return raw_socket_.valid(); }

protected:
    void run() override;

private:
    void report(std::uint8_t kind, std::uint16_t flag, std::uint32_t value);
    void calibration_sink(std::uint8_t kind, std::uint16_t flag, std::uint32_t value);
    void request(std::uint32_t wait);
    int raw_send();
    void raw_receive(std::uint32_t wait);
    bool raw_reply_matches(const std::uint8_t* datagram, std::size_t length) const;
    void library_send();
    void library_wait(std::uint32_t wait);
    void abandon_request();

    ping_status_handler* handler_;
    std::uint32_t target_;
    platform::socket_handle raw_socket_;
    icmp_echo_functions icmp_;
    platform::icmp_handle icmp_handle_ = platform::invalid_icmp_handle;
    std::uint16_t sequence_ = 0;
    std::uint32_t timeout_ = 4000;
    std::uint32_t send_tick_ = 0;
    std::uint8_t ttl_ = 0;
    bool calibrated_ = false;
    bool no_ttl_option_;
    bool raw_mode_ = false;
    platform::event wake_event_{platform::reset_mode::manual};
    // Lives as long as the ICMP handle: a request still outstanding signals it.
    platform::event reply_event_{platform::reset_mode::automatic};
    std::unique_ptr<std::uint8_t[]> reply_buffer_;
};

}  // namespace kvnet
