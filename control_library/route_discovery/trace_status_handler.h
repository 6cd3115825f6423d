#pragma once
// Receiver of the trace threads' reports: (kind, hop, address).
#include <cstdint>

namespace kvnet {

enum trace_report : std::uint8_t {
    trace_started = 0,
    trace_result = 1,
    trace_finished = 2,
    trace_failed = 3,
};

class trace_status_handler {
public:
    virtual ~trace_status_handler() = default;
    virtual void on_status(std::uint8_t kind, std::uint16_t hop, std::uint32_t address) = 0;
};

}  // namespace kvnet
