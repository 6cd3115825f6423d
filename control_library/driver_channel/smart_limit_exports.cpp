// The smart-limit exports: start and stop, the client's ports, status and control. Each
// reaches the controller through the process-wide management thread.
#include <stdexcept>

#include "control_library/core/export_guard.h"
#include "control_library/driver_channel/manage_thread.h"
#include "kvnet_manager.h"

namespace {

// Every export reaches the same management thread through this accessor.
kvnet::manage_thread& manager() { return kvnet::the_manage_thread(); }

// Maps the controller's boolean answer onto the export convention: 0 for success, -1 for failure.
int zero_or_minus_one(bool success) { return success ? 0 : -1; }

// A null output pointer is skipped, and the export still returns 0.
void write_status(int* out, int value) {
    if (out) *out = value;
}

}  // namespace

KVNET_EXPORT int set_korvane_listen_port(uint32_t first, uint32_t second, uint32_t third) {
    // The set_ports result is returned unchanged.
    return kvnet::guarded(0, [=] { return manager().set_ports(first, second, third); });
}

KVNET_EXPORT int start_intelligent_spd_limit(uint32_t target, uint32_t ttl, int flag) {
    return kvnet::guarded(-1, [=] {
        // setup runs before start, so its values are applied even when start then throws because
        // the thread already runs.
        manager().setup(target, ttl, flag);
        try {
            manager().start();
        } catch (const std::logic_error&) {
            return -1;  // already running: the running thread is left alone
        }
        return 0;
    });
}

KVNET_EXPORT int stop_intelligent_spd_limit(void) {
    return kvnet::guarded(0, [] {
        // The controller is torn down before the thread is stopped.
        manager().teardown();
        manager().stop();
        return 0;
    });
}

KVNET_EXPORT int get_current_ping_status(int* status) {
    return kvnet::guarded(0, [=] {
        // The status is read and written inside the guarded call; the export returns 0 whether or
        // not a pointer was given.
        write_status(status, manager().current_ping_status());
        return 0;
    });
}

KVNET_EXPORT int get_current_tcp_status(int* status) {
    return kvnet::guarded(0, [=] {
        write_status(status, manager().current_tcp_status());
        return 0;
    });
}

KVNET_EXPORT int get_current_udp_status(int* status) {
    return kvnet::guarded(0, [=] {
        write_status(status, manager().current_udp_status());
        return 0;
    });
}

KVNET_EXPORT int set_control_ping_deadline(uint32_t milliseconds) {
    // Every setter here has this shape: a false answer from the controller becomes -1.
    return kvnet::guarded(-1, [=] { return zero_or_minus_one(manager().set_ping_deadline(milliseconds)); });
}

KVNET_EXPORT int get_control_ping_deadline(int want_default) {
    // want_default passes straight to the controller, which chooses between the default and the
    // current value.
    return kvnet::guarded(0, [=] { return manager().ping_deadline(want_default); });
}

KVNET_EXPORT int set_control_tcp_connections_max_num(uint32_t maximum) {
    return kvnet::guarded(-1, [=] { return zero_or_minus_one(manager().set_tcp_max(maximum)); });
}

KVNET_EXPORT int get_control_tcp_connections_max_num(int want_default) {
    return kvnet::guarded(0, [=] { return manager().tcp_max(want_default); });
}

KVNET_EXPORT int set_control_udp_sections_max_num(uint32_t maximum) {
    return kvnet::guarded(-1, [=] { return zero_or_minus_one(manager().set_udp_max(maximum)); });
}

KVNET_EXPORT int get_control_udp_sections_max_num(int want_default) {
    return kvnet::guarded(0, [=] { return manager().udp_max(want_default); });
}
