/*
 * Implements the driver channel. Each request reaches the device through request() under the
 * re-entrant lock_. Registration and statistics are reference-counted: the first holder sends the
 * driver its request and the last holder undoes it. The thread loop pushes endpoint changes to the
 * driver every second. start_driver opens the device, takes a registration, then starts statistics
 * (which takes its own registration reference), and only then starts the loop. run_stop_sequence
 * undoes these steps in reverse order and closes the handle. last_error_ holds either the failing
 * call's system error or one of the negative codes below.
 */
#include "control_library/driver_channel/driver_interface.h"

#include <cstring>

#include "platform/wait.h"

namespace kvnet {
namespace {

// start_driver stores these in place of the system error when registration or statistics fail
// after the device has opened.
constexpr std::int32_t registration_failed = -2;
constexpr std::int32_t statistics_failed = -3;
// Wait between loop passes in run; the first pass does not wait.
constexpr std::uint32_t loop_period_ms = 1000;

}  // namespace

driver_interface::driver_interface() = default;

// Frees the table and the lock; the device stays open when the owner never stopped it.
driver_interface::~driver_interface() = default;

// A function-local static, built on the first call and shared by every export. Its destructor runs
// at process exit, which leaves the device open unless stop_driver ran.
driver_interface& the_driver_interface() {
    static driver_interface channel;
    return channel;
}

// Read under lock_ because other threads change the counter under the same lock.
std::uint32_t driver_interface::registration_refs() const {
    scoped_lock hold(lock_);
    return registration_refs_;
}

std::uint32_t driver_interface::statistic_ref() const {
    scoped_lock hold(lock_);
    return statistic_ref_;
}

void driver_interface::record_system_error() { last_error_ = static_cast<std::int32_t>(platform::last_error()); }

// Fails without touching the device when it is closed. The handle is re-read under the lock, so
// run_stop_sequence, which closes it under that lock, cannot close it between the check and the
// call. returned is zeroed first so a failed call reports nothing received.
bool driver_interface::request(std::uint32_t code, const void* input, std::uint32_t input_size, void* output,
                               std::uint32_t output_size, std::uint32_t& returned) {
    returned = 0;
    if (!is_open()) return false;
    scoped_lock hold(lock_);
    const platform::device_handle device = device_.load();
    if (device == platform::invalid_device_handle) return false;
    return platform::device_io_control(device, code, input, input_size, output, output_size, returned);
}

bool driver_interface::plain_request(std::uint32_t code, const void* input, std::uint32_t input_size) {
    std::uint32_t returned = 0;
    return request(code, input, input_size, nullptr, 0, returned);
}

// status starts at all ones so a reply that never writes it cannot pass as success. Success needs
// the call to succeed, at least four bytes back and a zero status.
bool driver_interface::status_request(std::uint32_t code, const void* input, std::uint32_t input_size) {
    std::uint32_t status = 0xFFFFFFFFu;
    std::uint32_t returned = 0;
    return request(code, input, input_size, &status, sizeof status, returned) && returned >= sizeof status &&
           status == 0;
}

// Record layout is a u32 count followed by the items copied raw. For 3 items that is 4 + 3 *
// sizeof(endpoint_item) bytes; an empty list still sends the 4-byte count 0.
bool driver_interface::send_endpoints(std::uint32_t code, const std::vector<endpoint_item>& items) {
    std::vector<std::uint8_t> record(sizeof(std::uint32_t) + items.size() * sizeof(endpoint_item));
    const auto count = static_cast<std::uint32_t>(items.size());
    std::memcpy(record.data(), &count, sizeof count);
    if (!items.empty()) std::memcpy(record.data() + sizeof count, items.data(), items.size() * sizeof(endpoint_item));
    return plain_request(code, record.data(), static_cast<std::uint32_t>(record.size()));
}

// Only the first reference sends the full endpoint list; later callers just count. The table is
// created once and kept across restarts, so its difference state carries over. It does not check
// is_open itself: a closed device makes the send fail inside request.
bool driver_interface::register_endpoints() {
    scoped_lock hold(lock_);
    if (registration_refs_ != 0) {
        ++registration_refs_;
        return true;
    }
    if (!table_) table_ = std::make_unique<connection_table>();
    if (!send_endpoints(kvnetdispat::ctl_register_endpoints, table_->full_list())) {
        record_system_error();
        return false;
    }
    registration_refs_ = 1;
    return true;
}

// A count already at zero is success. The unregister request goes out only when the last reference
// drops, and its result becomes the return value.
bool driver_interface::release_registration() {
    if (!is_open()) return false;
    scoped_lock hold(lock_);
    if (registration_refs_ == 0) return true;
    if (--registration_refs_ == 0) return plain_request(kvnetdispat::ctl_unregister_endpoints);
    return true;
}

// The first reference registers endpoints, adding a registration reference, before asking the
// driver to start. On failure it gives that reference back.
bool driver_interface::start_statistics() {
    if (!is_open()) return false;
    scoped_lock hold(lock_);
    if (statistic_ref_ != 0) {
        ++statistic_ref_;
        return true;
    }
    if (!register_endpoints()) return false;
    if (!plain_request(kvnetdispat::ctl_start_statistics)) {
        record_system_error();
        release_registration();
        return false;
    }
    statistic_ref_ = 1;
    return true;
}

// Only the last reference stops the driver's statistics. Its registration reference is released
// only when that stop request succeeded.
bool driver_interface::stop_statistics() {
    if (!is_open()) return false;
    scoped_lock hold(lock_);
    if (statistic_ref_ == 0) return true;
    if (--statistic_ref_ > 0) return true;
    const bool stopped = plain_request(kvnetdispat::ctl_stop_statistics);
    if (stopped) release_registration();
    return stopped;
}

// The difference is worked out under the lock, seeded with the current count so an unreadable TCP
// table leaves the count unchanged. Additions are then sent before removals. Nothing runs while no
// registration is held.
void driver_interface::sync_endpoints() {
    std::vector<endpoint_item> added, removed;
    {
        scoped_lock hold(lock_);
        if (!table_ || registration_refs_ == 0) return;
        std::uint32_t tcp_rows = tcp_connection_count_.load(std::memory_order_relaxed);
        table_->global_difference(added, removed, tcp_rows);
        tcp_connection_count_.store(tcp_rows, std::memory_order_relaxed);
    }
    if (!added.empty() && !send_endpoints(kvnetdispat::ctl_add_endpoints, added)) record_system_error();
    if (!removed.empty() && !send_endpoints(kvnetdispat::ctl_remove_endpoints, removed)) record_system_error();
}

// The first pass runs at once, and each later pass follows a wait of loop_period_ms on
// stop_event(). The loop ends once wait_for returns true.
void driver_interface::run() {
    do {
        sync_endpoints();
        plain_request(kvnetdispat::ctl_heartbeat);
    } while (!platform::wait_for(stop_event(), loop_period_ms));
}

// An already open device counts as started. The primary device name is tried first, then the
// global one.
bool driver_interface::start_driver() {
    if (is_open()) return true;
    platform::device_handle device = platform::create_device_file(kvnetdispat::device_name);
    if (device == platform::invalid_device_handle)
        device = platform::create_device_file(kvnetdispat::globals_device_name);
    if (device == platform::invalid_device_handle) {
        // Read before run_stop_sequence so the reported error is the open failure.
        const std::uint32_t open_error = platform::last_error();
        run_stop_sequence();
        last_error_ = static_cast<std::int32_t>(open_error);
        return false;
    }
    {
        // A freshly opened device starts with no references.
        scoped_lock hold(lock_);
        device_ = device;
        registration_refs_ = 0;
        statistic_ref_ = 0;
    }
    if (!register_endpoints()) {
        run_stop_sequence();
        last_error_ = registration_failed;
        return false;
    }
    // start_statistics takes a second registration reference, so a running driver has
    // registration_refs_ at 2 and statistic_ref_ at 1.
    if (!start_statistics()) {
        run_stop_sequence();
        last_error_ = statistics_failed;
        return false;
    }
    // The endpoint loop starts only after both steps succeeded.
    start();
    return true;
}

// Each step runs only while still needed. Stopping statistics also returns its registration
// reference, then the reference from start_driver is released. The loop thread is stopped before
// the handle closes so no pass uses it. A failed close leaves device_ set and returns false, so
// is_open stays true.
bool driver_interface::run_stop_sequence() {
    if (!is_open()) return true;
    if (statistic_ref() != 0) stop_statistics();
    if (registration_refs() != 0) release_registration();
    if (!is_stopped()) stop();
    scoped_lock hold(lock_);
    if (!platform::close_device(device_.load())) {
        record_system_error();
        return false;
    }
    device_ = platform::invalid_device_handle;
    return true;
}

bool driver_interface::stop_driver() { return run_stop_sequence(); }

}  // namespace kvnet
