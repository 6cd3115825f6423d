/*
 * Runs the local trace on this thread. Unless a first route is configured, it acquires a reference
 * to the ICMP echo functions and opens an ICMP handle. It then sends asynchronous echo requests to
 * target_, each of which signals reply_event_ and fills reply_buffer(). await_reply inspects each
 * reply and either reports or changes the time-to-live and sends again. ttl_ and retries_ carry
 * the progress between requests.
 */
#include "control_library/route_discovery/trace_route_thread.h"

#include <cstring>

#include "control_library/core/al_setting_impl.h"
#include "control_library/route_discovery/address_class.h"
#include "control_library/route_discovery/default_addresses.h"
#include "platform/timed_wait.h"

namespace kvnet {
namespace {

constexpr std::uint32_t reply_buffer_size = 1024;
constexpr std::uint32_t request_timeout = 4000;
constexpr char request_payload[] = "abcdefghijklmnopqrstuvwabcdefghi";
// The TTL advances on every second failed reply. Starting at 2 with nothing but failures, the
// trace gives up after eight in a row, when ttl_ reaches 6.
constexpr std::uint32_t last_error_ttl = 6;  // errors give up before this TTL
constexpr std::uint32_t last_private_ttl = 32;

}  // namespace

trace_route_thread::trace_route_thread(trace_status_handler* handler)
    : trace_route_thread(handler, parse_ipv4(default_server_address)) {}

trace_route_thread::trace_route_thread(trace_status_handler* handler, std::uint32_t target)
    : target_(target),
      first_route_(parse_ipv4(settings().get_string("network_monitor", "first_route", "0.0.0.0").c_str())),
      handler_(handler) {}

trace_route_thread::~trace_route_thread() = default;

void trace_route_thread::report(std::uint8_t kind, std::uint16_t hop, std::uint32_t address) {
    if (handler_) handler_->on_status(kind, hop, address);
}

std::uint8_t* trace_route_thread::reply_buffer() {
    // Allocated on first use and reused for every request.
    if (!reply_buffer_) reply_buffer_ = std::make_unique<std::uint8_t[]>(reply_buffer_size);
    return reply_buffer_.get();
}

void trace_route_thread::run() {
    // A configured first route is reported at hop ttl_, which is still 2, without sending any
    // echo. No started or finished report is sent in this case.
    if (first_route_ != 0) {
        report(trace_result, static_cast<std::uint16_t>(ttl_), first_route_);
        return;
    }
    icmp_ = icmp_echo_functions::acquire();
    if (!icmp_) {
        report(trace_failed, 0, 0);
        return;
    }
    report(trace_started, 0, 0);
    icmp_handle_ = icmp_.create_file();
    if (icmp_handle_ == platform::invalid_icmp_handle) {
        report(trace_failed, 0, 0);
    } else {
        begin();
        // Closing ends any request still outstanding, so nothing touches the event or
        // the buffer once they go.
        icmp_.close_handle(icmp_handle_);
        icmp_handle_ = platform::invalid_icmp_handle;
    }
    report(trace_finished, 0, 0);
    // The event is released only after the handle is closed. The functions reference goes last,
    // since close_handle comes from it.
    reply_event_.reset();
    icmp_ = icmp_echo_functions();
}

void trace_route_thread::begin() {
    reply_event_ = std::make_unique<platform::event>(platform::reset_mode::automatic);
    if (!send_request()) {
        report(trace_failed, 0, 0);
        return;
    }
    await_reply();
}

bool trace_route_thread::send_request() {
    // The automatic-reset event and the zeroed buffer keep a reply from an earlier request from
    // being read as this one's.
    reply_event_->reset();
    std::memset(reply_buffer(), 0, reply_buffer_size);
    const platform::ip_option_information options{static_cast<std::uint8_t>(ttl_), 0, 0, 0, nullptr};
    // The payload is request_payload's 32 letters without its terminator. The reply lands in the
    // buffer and reply_event_ is signalled.
    icmp_.send_echo2(icmp_handle_, reply_event_.get(), nullptr, nullptr, target_, request_payload, 32, &options,
                     reply_buffer(), reply_buffer_size, request_timeout);
    // A request that was never issued would leave the untimed wait below without
    // anything to end it.
    return platform::icmp_last_error() == platform::icmp_error_io_pending;
}

void trace_route_thread::await_reply() {
    for (;;) {
        // Index 1 is the reply event. The stop event, or any other wake, ends the loop without a
        // report.
        if (platform::timed_wait_any({stop_event(), *reply_event_}, platform::infinite) != 1) return;
        if (icmp_.parse_replies(reply_buffer(), reply_buffer_size) == 0) {
            report(trace_failed, 0, 0);
            return;
        }
        platform::icmp_echo_reply reply;
        // Only the first reply in the buffer is examined.
        std::memcpy(&reply, reply_buffer(), sizeof reply);
        if (reply.status != platform::ip_success && reply.status != platform::ip_ttl_expired_transit) {
            // Two failed replies at one TTL move on to the next. At TTL 2, the first failure
            // resends at TTL 2 and the second sends at TTL 3.
            if (++retries_ == 2) {
                ++ttl_;
                retries_ = 0;
            }
            if (ttl_ >= last_error_ttl) {
                report(trace_result, 0, 0);
                return;
            }
        } else {
            retries_ = 0;
            // Reaching the target itself means no public hop came before it, so it is reported as
            // hop 0 with address 0.
            if (is_public_address(reply.address)) {
                report(trace_result, reply.address == target_ ? 0 : static_cast<std::uint16_t>(ttl_),
                       reply.address == target_ ? 0 : reply.address);
                return;
            }
            // A private hop sends the next request one TTL further. After a private reply at TTL
            // 32, ttl_ becomes 33 and the trace stops without a result.
            if (++ttl_ > last_private_ttl) {
                report(trace_result, 0, 0);
                return;
            }
        }
        if (!send_request()) {
            report(trace_failed, 0, 0);
            return;
        }
    }
}

}  // namespace kvnet
