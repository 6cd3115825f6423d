#pragma once
// The local trace: echo requests towards a far address with a growing time-to-live,
// from 2 upward; the first hop that answers from a public address is the result.
#include <cstdint>
#include <memory>

#include "control_library/core/thread.h"
#include "control_library/route_discovery/icmp_echo_loader.h"
#include "control_library/route_discovery/trace_status_handler.h"
#include "platform/event.h"

namespace kvnet {

class trace_route_thread : public thread {
public:
    // Aims at the built-in default server address.
    explicit trace_route_thread(trace_status_handler* handler);
    // Aims at `target` (network order) instead.
    trace_route_thread(trace_status_handler* handler, std::uint32_t target);
    ~trace_route_thread() override;

protected:
    void run() override;

private:
    // Creates the reply event and sends the first request.
    void begin();
    // Waits for each reply and decides on the next request until the trace ends.
    void await_reply();
    // False when the request could not be issued at all.
    bool send_request();
    std::uint8_t* reply_buffer();
    void report(std::uint8_t kind, std::uint16_t hop, std::uint32_t address);

    std::uint32_t ttl_ = 2;
    std::uint32_t retries_ = 0;
    std::uint32_t target_;
    std::uint32_t first_route_;
    std::unique_ptr<std::uint8_t[]> reply_buffer_;
    trace_status_handler* handler_;
    std::unique_ptr<platform::event> reply_event_;
    icmp_echo_functions icmp_;
    platform::icmp_handle icmp_handle_ = platform::invalid_icmp_handle;
};

}  // namespace kvnet
