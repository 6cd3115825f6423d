#pragma once
// The reverse trace: asks the reverse-trace server over one TCP connection for the
// addresses it sees on the way back to us; the first one becomes the hop-3 result.
#include <cstdint>
#include <vector>

#include "control_library/core/thread.h"
#include "control_library/route_discovery/trace_status_handler.h"
#include "platform/socket.h"

namespace kvnet {

class reverse_trace_route_thread : public thread {
public:
    explicit reverse_trace_route_thread(trace_status_handler* handler);
    ~reverse_trace_route_thread() override;

    // A reply announcing a longer body fails the exchange rather than being read.
    static constexpr std::uint32_t max_body_length = 4096;

    enum : std::uint32_t { resolve = 0, connect = 1, pending = 2, await_reply = 3, replied = 5, failed = 6 };
    std::uint32_t state() const { return state_; }

protected:
    void run() override;

private:
    void step(short network_events);
    bool resolve_server();
    bool open_and_connect();
    bool send_request(short network_events);
    bool read_reply();
    bool receive_exactly(std::uint8_t* buffer, std::size_t size);

    trace_status_handler* handler_;
    std::uint32_t state_ = resolve;
    std::uint32_t server_ = 0;
    std::uint16_t port_ = 0;
    platform::socket_handle socket_;
    std::vector<std::uint32_t> addresses_;
};

}  // namespace kvnet
