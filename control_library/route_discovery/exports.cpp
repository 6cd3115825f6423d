// Exports of the route search. They work on the one process-wide trace_route_help.
#include "control_library/core/export_guard.h"
#include "control_library/route_discovery/trace_route_help.h"
#include "kvnet_manager.h"

KVNET_EXPORT int start_trace_route(int reverse) {
    return kvnet::guarded(-1, [&] { return kvnet::trace_route_help::instance().start_search(reverse == 0 ? 0 : 1) ? 0 : -1; });
}

KVNET_EXPORT int stop_trace_route(void) {
    return kvnet::guarded(0, [] {
        kvnet::trace_route_help::instance().stop_search();
        return 0;
    });
}

KVNET_EXPORT int query_route_ip(uint32_t* address, uint32_t* hop) {
    return kvnet::guarded(-1, [&] {
        auto& search = kvnet::trace_route_help::instance();
        kvnet::route_pair pair{};
        if (!search.first_route(pair)) return search.finished() ? -1 : 1;
        // Without somewhere to put the pair it stays pending.
        if (!address || !hop) return -1;
        *address = pair.address;
        *hop = pair.hop;
        search.take_route(pair.address);
        return 0;
    });
}
