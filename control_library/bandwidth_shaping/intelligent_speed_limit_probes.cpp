// Which probes the smart limit runs, and their start and stop order.
#include <atomic>

#include "control_library/bandwidth_shaping/intelligent_speed_limit.h"
#include "control_library/route_discovery/address_class.h"
#include "platform/host_address.h"

namespace kvnet {
namespace {

std::atomic<std::uint32_t> known_host_address{0};

// The first IPv4 address of this host's own name; the first non-zero answer is kept
// for the life of the process, a failed lookup gives 0.
std::uint32_t local_host_address() {
    std::uint32_t address = known_host_address;
    if (address == 0 && platform::resolve_ipv4(platform::own_host_name(), address) && address != 0)
        known_host_address = address;
    return address;
}

}  // namespace

void intelligent_speed_limit::start_probes() {
    if (!ping_probe_) {
        ping_probe_ = std::make_unique<ping_thread>(&ping_reports_, target_, false);
        ping_probe_->start();
        ping_probe_->wake();
    }
    // Behind a public address there is no home router whose tables could fill up.
    if (is_public_address(local_host_address())) return;
    if (!tcp_probe_) {
        tcp_probe_ = std::make_unique<tcp_connect_thread>();
        tcp_probe_->set_target(target_);
        tcp_probe_->set_handler(&tcp_reports_);
        tcp_probe_->start();
    }
    if (!udp_probe_ && udp_enabled_) {
        auto probe = std::make_unique<udp_connect_thread>();
        if (probe->init_probe(static_cast<int>(udp_ttl_))) {
            probe->set_handler(&udp_reports_);
            probe->start();
            udp_probe_ = std::move(probe);
            udp_probe_running_ = true;
        }
    }
}

void intelligent_speed_limit::stop_probes() {
    if (udp_probe_) {
        udp_probe_running_ = false;
        udp_probe_->stop();
        udp_probe_->set_handler(nullptr);
        udp_probe_->close_sockets();
        udp_probe_.reset();
    }
    if (tcp_probe_) {
        tcp_probe_->stop();
        tcp_probe_->set_handler(nullptr);
        tcp_probe_.reset();
    }
    if (ping_probe_) {
        ping_probe_->stop();
        ping_probe_.reset();
    }
}

}  // namespace kvnet
