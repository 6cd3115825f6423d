/*
 * Runs smart limiting on its own thread. Each second a pass scans for the watched processes and,
 * holding objects_lock_, does one of two things. It either finishes a pending route search and
 * starts the controller from the route found, or keeps the client's net flows in line with the
 * client process. setup decides which of the two exists, teardown stops both, and the status and
 * limit methods forward to the controller when there is one. The send and receive flows mask the
 * client by process id, and the UDP send flow masks the client's UDP ports as read from the
 * watching connection table.
 */
#include "control_library/driver_channel/manage_thread.h"

#include <cstring>

#include "control_library/core/process_objects.h"
#include "control_library/route_discovery/address_class.h"
#include "platform/wait.h"

namespace kvnet {
namespace {

// Mask kinds handed to the driver: a list of process ids, or a list of endpoint patterns.
constexpr std::uint8_t mask_process_ids = 0;
constexpr std::uint8_t mask_endpoint_patterns = 1;
constexpr std::uint16_t lowest_client_udp_port = 16000;

// The table keeps the port in its low 16 bits in network byte order, and swapping the bytes gives
// the host value. For example, 0x803E becomes 0x3E80, which is 16000.
std::uint16_t host_order_port(std::uint32_t table_port) {
    const auto network = static_cast<std::uint16_t>(table_port & 0xFFFF);
    return static_cast<std::uint16_t>((network >> 8) | (network << 8));
}

// A mask list as the flow creation reads it: u32 count, then the entries.
template <typename Entry>
std::vector<std::uint8_t> mask_list(const std::vector<Entry>& entries) {
    // Example: one u32 process id gives 8 bytes, the count 1 then the id. An empty vector still
    // gives the 4-byte count 0.
    std::vector<std::uint8_t> list(4 + entries.size() * sizeof(Entry));
    const auto count = static_cast<std::uint32_t>(entries.size());
    std::memcpy(list.data(), &count, 4);
    if (!entries.empty()) std::memcpy(list.data() + 4, entries.data(), entries.size() * sizeof(Entry));
    return list;
}

}  // namespace

// The watched names are set up at construction and again at the start of each run.
manage_thread::manage_thread() { tracker_.rebuild(watched_names); }

manage_thread::~manage_thread() = default;

// Target and ttl are stored even when zero. When both are nonzero, a controller starts unless one
// exists, with the UDP probe on only for flag 1. Otherwise a route search starts from 0 unless one
// is already there. Always returns 0.
int manage_thread::setup(std::uint32_t target, std::uint32_t ttl, int flag) {
    scoped_lock hold(objects_lock_);
    route_target_ = target;
    route_ttl_ = ttl;
    if (target != 0 && ttl != 0) {
        if (!controller_) start_controller(target, ttl, flag == 1);
    } else if (!route_search_) {
        route_search_ = std::make_unique<trace_route_help>();
        route_search_->start_search(0);
    }
    return 0;
}

// Holding objects_lock_ means a pass in progress finishes before the controller and search are
// stopped and destroyed.
void manage_thread::teardown() {
    scoped_lock hold(objects_lock_);
    if (controller_) {
        controller_->stop_control();
        controller_.reset();
    }
    if (route_search_) {
        route_search_->stop_search();
        route_search_.reset();
    }
}

// No lock is needed because the ports are atomics, which client_udp_patterns reads during a pass.
// Each value is truncated to 16 bits.
int manage_thread::set_ports(std::uint32_t first, std::uint32_t second, std::uint32_t third) {
    client_ports_[0] = static_cast<std::uint16_t>(first);
    client_ports_[1] = static_cast<std::uint16_t>(second);
    client_ports_[2] = static_cast<std::uint16_t>(third);
    return 0;
}

void manage_thread::start_controller(std::uint32_t target, std::uint32_t ttl, bool udp_enabled) {
    controller_ = std::make_unique<intelligent_speed_limit>();
    controller_->configure(target, ttl, udp_enabled);
    controller_->start_control();
}

void manage_thread::run() {
    tracker_.rebuild(watched_names);
    while (!platform::wait_for(stop_event(), 1000)) pass();
    scoped_lock hold(objects_lock_);
    release_client_flows();
    // The object is reused by the next start, which must find the client afresh.
    client_pid_ = 0;
}

void manage_thread::pass() {
    // The process scan runs before the lock is taken, so teardown and status calls are not held up
    // by it. A route search takes precedence: while one exists, the client is not followed even if
    // a controller exists.
    const auto running = tracker_.scan();
    scoped_lock hold(objects_lock_);
    if (route_search_) {
        take_route_from_search();
    } else if (controller_) {
        follow_client(running);
    }
}

void manage_thread::take_route_from_search() {
    // Nothing happens until the search finishes. Each pair is passed to take_route before its
    // address is tested, and the first public address sets target and hop count. If no address is
    // public, the target keeps its value from setup. When that is 0, no controller starts, and
    // with the search gone later passes do nothing until setup is called again.
    if (!route_search_->finished()) return;
    route_pair pair{};
    while (route_search_->first_route(pair)) {
        route_search_->take_route(pair.address);
        if (is_public_address(pair.address)) {
            route_target_ = pair.address;
            route_ttl_ = pair.hop;
            break;
        }
    }
    // This thread's own search is a local trace, which never asks the reverse-trace
    // server, so the controller it configures runs without the UDP probe.
    const bool reverse_trace_started = false;
    route_search_->stop_search();
    route_search_.reset();
    if (!controller_ && route_target_ != 0 && route_ttl_ != 0)
        start_controller(route_target_, route_ttl_, reverse_trace_started);
}

// running maps names to process ids, and the client is the id under the first key in the map's
// order. When the map is empty, the flows are released and the pid cleared so a later appearance
// is adopted afresh. When the id is unchanged, only the UDP mask is refreshed, and only if that
// flow exists.
void manage_thread::follow_client(const std::map<std::string, std::uint32_t>& running) {
    if (running.empty()) {
        if (client_pid_ != 0) {
            release_client_flows();
            client_pid_ = 0;
        }
        return;
    }
    const std::uint32_t first = running.begin()->second;
    if (client_pid_ == 0)
        adopt_client(first);
    else if (first != client_pid_)
        switch_client(first);
    else if (udp_send_flow_)
        update_udp_mask();
}

// client_pid_ must already hold the process, since the single-entry process mask is built from it.
std::unique_ptr<net_flow_obj> manage_thread::create_process_flow(std::uint8_t direction, std::uint8_t fourth_byte,
                                                                 std::uint32_t interval) {
    const auto list = mask_list(std::vector<std::uint32_t>{client_pid_});
    return std::make_unique<net_flow_obj>(the_driver_interface(), direction, 2, mask_process_ids, fourth_byte,
                                          list.data(), 0xFFFFFFFF, interval, 1000);
}

// The process is watched before the UDP flow is created, because process_udp_difference fails for
// a process not watched. Existing send and receive flows are kept, and each new flow is handed to
// the controller.
void manage_thread::adopt_client(std::uint32_t process_id) {
    client_pid_ = process_id;
    table_.watch(process_id);
    if (!send_flow_) {
        send_flow_ = create_process_flow(0, 1, 100);
        controller_->set_send_flow(send_flow_.get());
    }
    if (!recv_flow_) {
        recv_flow_ = create_process_flow(1, 0, 1000);
        controller_->set_recv_flow(recv_flow_.get());
    }
    create_udp_send_flow();
}

void manage_thread::switch_client(std::uint32_t process_id) {
    table_.unwatch(client_pid_);
    table_.watch(process_id);
    const std::uint32_t old_id = client_pid_;
    // Inserting the new id before removing the old keeps the process mask from ever being empty.
    // old_id is a copy because the mask calls take its address.
    for (auto* flow : {send_flow_.get(), recv_flow_.get()}) {
        if (!flow) continue;
        flow->insert_mask_item(mask_process_ids, &process_id);  // skipped for a refused flow
        flow->remove_mask_item(mask_process_ids, &old_id);
    }
    client_pid_ = process_id;
    // The UDP flow is rebuilt for the new process rather than edited. The controller is cleared
    // first so it never holds the freed flow.
    if (udp_send_flow_) {
        controller_->set_udp_send_flow(nullptr);
        udp_send_flow_.reset();
        create_udp_send_flow();
    }
}

void manage_thread::update_udp_mask() {
    std::vector<udp_row> added, removed;
    if (!table_.process_udp_difference(client_pid_, added, removed)) return;
    // Removals go before additions, so a pattern that is in both lists ends up present.
    for (const auto& pattern : client_udp_patterns(removed))
        udp_send_flow_->remove_mask_item(mask_endpoint_patterns, &pattern);
    for (const auto& pattern : client_udp_patterns(added))
        udp_send_flow_->insert_mask_item(mask_endpoint_patterns, &pattern);
}

void manage_thread::create_udp_send_flow() {
    std::vector<udp_row> added, removed;
    // The result is ignored: for a process not watched the lists stay empty and the flow starts
    // with count 0. This difference is also the base that update_udp_mask compares against next
    // time.
    table_.process_udp_difference(client_pid_, added, removed);
    const auto list = mask_list(client_udp_patterns(added));
    udp_send_flow_ = std::make_unique<net_flow_obj>(the_driver_interface(), 0, 2, mask_endpoint_patterns, 1, list.data(),
                                                    0xFFFFFFFF, 100, 20000);
    controller_->set_udp_send_flow(udp_send_flow_.get());
}

std::vector<flow_mask_item> manage_thread::client_udp_patterns(const std::vector<udp_row>& rows) const {
    std::vector<flow_mask_item> patterns;
    for (const auto& row : rows) {
        const std::uint16_t port = host_order_port(row.local_port);
        // The client's first port carries its main traffic; below 16000 lie other services.
        if (port < lowest_client_udp_port || port == client_ports_[0]) continue;
        flow_mask_item item{};
        item.address = 0xFFFFFFFF;
        // The test above uses host order, but the pattern keeps the table's network order. A row
        // holding 0x803E is host port 16000, which passes unless it is the client's first port,
        // and the pattern stores 0x803E.
        item.port = static_cast<std::uint16_t>(row.local_port & 0xFFFF);
        item.second_port = 0xFFFF;
        // 17 is UDP's IP protocol number.
        item.protocol = 17;
        patterns.push_back(item);
    }
    return patterns;
}

// The controller's flow references are cleared before the flows are freed. client_pid_ is left for
// the caller to clear.
void manage_thread::release_client_flows() {
    if (controller_) {
        controller_->set_send_flow(nullptr);
        controller_->set_recv_flow(nullptr);
        controller_->set_udp_send_flow(nullptr);
    }
    send_flow_.reset();
    recv_flow_.reset();
    udp_send_flow_.reset();
    if (client_pid_ != 0) table_.unwatch(client_pid_);
}

int manage_thread::current_ping_status() {
    scoped_lock hold(objects_lock_);
    if (!controller_) return 0;
    const auto status = static_cast<int>(controller_->ping_status());
    // Clamped to 100; the result is 0 when there is no controller.
    return status > 100 ? 100 : status;
}

int manage_thread::current_tcp_status() {
    scoped_lock hold(objects_lock_);
    // The figure is the driver channel's TCP row count from its endpoint loop, reported only while
    // a controller exists.
    return controller_ ? static_cast<int>(the_driver_interface().tcp_connection_count()) : 0;
}

int manage_thread::current_udp_status() {
    scoped_lock hold(objects_lock_);
    return controller_ ? static_cast<int>(controller_->udp_status()) : 0;
}

bool manage_thread::set_ping_deadline(std::uint32_t deadline) {
    scoped_lock hold(objects_lock_);
    if (!controller_) return false;
    controller_->set_ping_deadline(deadline);
    return true;
}

bool manage_thread::set_tcp_max(std::uint32_t maximum) {
    scoped_lock hold(objects_lock_);
    if (!controller_) return false;
    controller_->set_tcp_max(maximum);
    return true;
}

bool manage_thread::set_udp_max(std::uint32_t maximum) {
    scoped_lock hold(objects_lock_);
    if (!controller_) return false;
    controller_->set_udp_max(maximum);
    return true;
}

int manage_thread::ping_deadline(int want_default) {
    // A nonzero want_default returns the fixed default without the lock or a controller: 300 here,
    // and -1 for the two maxima below.
    if (want_default != 0) return 300;
    scoped_lock hold(objects_lock_);
    return controller_ ? static_cast<int>(controller_->get_ping_deadline()) : 0;
}

int manage_thread::tcp_max(int want_default) {
    if (want_default != 0) return -1;
    scoped_lock hold(objects_lock_);
    return controller_ ? static_cast<int>(controller_->get_tcp_max()) : 0;
}

int manage_thread::udp_max(int want_default) {
    if (want_default != 0) return -1;
    scoped_lock hold(objects_lock_);
    return controller_ ? static_cast<int>(controller_->get_udp_max()) : 0;
}

bool manage_thread::has_controller() {
    scoped_lock hold(objects_lock_);
    return controller_ != nullptr;
}

bool manage_thread::has_route_search() {
    scoped_lock hold(objects_lock_);
    return route_search_ != nullptr;
}

std::int32_t manage_thread::flow_id(int which) {
    scoped_lock hold(objects_lock_);
    // Any which other than 0 or 1 selects the UDP send flow.
    const net_flow_obj* flow = which == 0 ? send_flow_.get() : which == 1 ? recv_flow_.get() : udp_send_flow_.get();
    return flow ? flow->flow_id() : -2;
}

manage_thread& the_manage_thread() { return mutex_guarded_instance<manage_thread>(); }

}  // namespace kvnet
