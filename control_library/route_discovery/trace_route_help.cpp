/*
 * Owns at most one trace thread at a time and acts as its status handler. start_search picks the
 * local or the reverse trace, and the thread reports through on_status. on_status stores route
 * pairs under route_lock_ and keeps finished_ current, while clients poll finished(),
 * first_route() and take_route() from other threads.
 */
#include "control_library/route_discovery/trace_route_help.h"

#include <algorithm>

#include "control_library/route_discovery/icmp_echo_loader.h"
#include "control_library/route_discovery/reverse_trace_route_thread.h"
#include "control_library/route_discovery/trace_route_thread.h"

namespace kvnet {

trace_route_help::trace_route_help() = default;

trace_route_help::~trace_route_help() {
    // Owners stop the search first; a thread still running here would report into a
    // dead object, so stop it rather than leave it.
    if (local_trace_ || reverse_trace_) stop_search();
}

bool trace_route_help::start_search(int mode) {
    // search_lock_ is always taken before route_lock_, here and in stop_search, never the other
    // way round.
    scoped_lock hold(search_lock_);
    if (local_trace_ || reverse_trace_) return false;
    {
        scoped_lock routes(route_lock_);
        routes_.clear();
    }
    finished_.store(false);
    // Every mode other than 1 starts the local trace.
    if (mode == 1) {
        reverse_trace_ = std::make_unique<reverse_trace_route_thread>(this);
        reverse_trace_->start();
    } else {
        // Loaded before the thread starts, so its acquire in run() finds the functions.
        // stop_search balances this only after the thread is stopped and gone.
        load_icmp_echo();
        local_trace_ = std::make_unique<trace_route_thread>(this);
        local_trace_->start();
    }
    return true;
}

bool trace_route_help::stop_search() {
    scoped_lock hold(search_lock_);
    if (local_trace_) {
        local_trace_->stop();
        local_trace_.reset();
        unload_icmp_echo();
    }
    if (reverse_trace_) {
        reverse_trace_->stop();
        reverse_trace_.reset();
    }
    finished_.store(true);
    scoped_lock routes(route_lock_);
    routes_.clear();
    return true;
}

void trace_route_help::take_route(std::uint32_t address) {
    scoped_lock hold(route_lock_);
    // Only the first matching pair is removed; a duplicate address stays.
    auto found = std::find_if(routes_.begin(), routes_.end(), [&](const route_pair& p) { return p.address == address; });
    if (found != routes_.end()) routes_.erase(found);
}

bool trace_route_help::first_route(route_pair& pair) {
    scoped_lock hold(route_lock_);
    if (routes_.empty()) return false;
    pair = routes_.front();
    return true;
}

void trace_route_help::on_status(std::uint8_t kind, std::uint16_t hop, std::uint32_t address) {
    switch (kind) {
        case trace_result:
            // Hop 0 is how a trace reports ending without a route, so it marks the search finished
            // instead of adding a pair.
            if (hop != 0) {
                {
                    scoped_lock hold(route_lock_);
                    routes_.push_back({address, hop});
                }
                finished_.store(false);
            } else {
                finished_.store(true);
            }
            break;
        case trace_finished:
        case trace_failed:
            finished_.store(true);
            break;
        // trace_started, or any unknown kind, marks the search as running again.
        default:
            finished_.store(false);
            break;
    }
}

}  // namespace kvnet
