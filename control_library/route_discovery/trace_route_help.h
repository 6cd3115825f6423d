#pragma once
// The route search: runs a local or reverse trace and collects its route pairs for the
// client, who takes them one at a time.
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "control_library/core/mutex.h"
#include "control_library/core/singleton.h"
#include "control_library/route_discovery/trace_status_handler.h"

namespace kvnet {

class trace_route_thread;
class reverse_trace_route_thread;

struct route_pair {
    std::uint32_t address;  // network order
    std::uint32_t hop;
};

class trace_route_help : public trace_status_handler, public singleton<trace_route_help> {
public:
    trace_route_help();
    ~trace_route_help() override;

    // mode 0: local trace; 1: reverse trace. False while a trace object exists.
    bool start_search(int mode);
    bool stop_search();
    // Removes the first pending pair with this address.
    void take_route(std::uint32_t address);
    // The first pending pair, if any.
    bool first_route(route_pair& pair);
    bool finished() const { return finished_.load(); }

    void on_status(std::uint8_t kind, std::uint16_t hop, std::uint32_t address) override;

private:
    std::atomic<bool> finished_{false};
    mutex route_lock_;
    std::vector<route_pair> routes_;
    // Serialises start and stop, which clients may call from several threads.
    mutex search_lock_;
    std::unique_ptr<trace_route_thread> local_trace_;
    std::unique_ptr<reverse_trace_route_thread> reverse_trace_;
};

}  // namespace kvnet
