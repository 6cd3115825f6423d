/*
 * Implements the latency probe. The constructor picks library mode or raw mode from the settings
 * and falls back to raw when the echo functions or their handle are unavailable. run first
 * calibrates with the handler detached, so reports go to calibration_sink. Only after a quick
 * answer does it report start, then waits for wake and sends one request per probe interval until
 * stopped. request dispatches to a send/receive pair for either mode, and every outcome reaches
 * the handler through report as a sent step and then a result with flag 1 for loss.
 */
#include "control_library/bandwidth_shaping/ping_thread.h"

#include <arpa/inet.h>
#include <poll.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "control_library/core/al_setting_impl.h"
#include "control_library/core/korvane_assert.h"
#include "platform/tick.h"
#include "platform/timed_wait.h"

namespace kvnet {
namespace {

constexpr std::uint32_t reply_buffer_size = 1024;
// Pause in milliseconds between requests while no handler is set.
constexpr std::uint32_t no_handler_pause = 10000;
// Added to the library wait so the reply event can arrive after the request's own timeout has been
// handled.
constexpr std::uint32_t library_wait_margin = 100;
// A round trip reported by the library is used only up to this many milliseconds; above it the
// thread's own tick measurement from the send is reported.
constexpr std::uint32_t library_own_round_trip_limit = 32;
constexpr std::uint16_t raw_identifier = 0x0200;  // bytes 02 00 on the wire
constexpr char raw_payload[] = "abcdefghijklmnopqrstuvwabcdefghig";  // 33 bytes, then 7 zero bytes
constexpr char library_payload[] = "abcdefghijklmnopqrstuvwabcdefghi";
constexpr char assert_source[] = ".\\bandwidth_shaping\\ping_thread";

}  // namespace

void build_echo_request(std::uint8_t* buffer, std::size_t buffer_len, std::uint16_t sequence) {
    if (!buffer) raise_assert_failure("buffer", "korvane_assert", assert_source, 398);
    if (!(buffer_len >= (icmp_head_size + 40)))
        raise_assert_failure("buffer_len >= (icmp_head_size+40)", "korvane_assert", assert_source, 399);
    // Zeroing all 48 bytes leaves the checksum field at 0 while the sum is computed and pads the
    // payload after its 33 bytes.
    std::memset(buffer, 0, raw_request_size);
    // Type 8, code 0: echo request.
    buffer[0] = 8;
    buffer[1] = 0;
    const std::uint16_t identifier = htons(raw_identifier);
    std::memcpy(buffer + 4, &identifier, 2);
    std::memcpy(buffer + 6, &sequence, 2);
    std::memcpy(buffer + icmp_head_size, raw_payload, 33);
    // The sum covers the whole request and is stored as returned.
    const std::uint16_t sum = platform::internet_checksum(buffer, raw_request_size);
    std::memcpy(buffer + 2, &sum, 2);
}

ping_thread::ping_thread(ping_status_handler* handler, std::uint32_t target, bool no_ttl_option)
    : handler_(handler), target_(target), no_ttl_option_(no_ttl_option) {
    // The TTL setting defaults to 4 and keeps only its low byte.
    ttl_ = static_cast<std::uint8_t>(settings().get_int("network_monitor", "ping_ttl", 4) & 0xFF);
    // A setting of 1, the default, selects library mode; any other value selects raw mode.
    raw_mode_ = settings().get_int("network_monitor", "use_raw_socket", 1) != 1;
    if (!raw_mode_) {
        icmp_ = icmp_echo_functions::acquire();
        if (icmp_) {
            reply_buffer_ = std::make_unique<std::uint8_t[]>(reply_buffer_size);
            icmp_handle_ = icmp_.create_file();
        }
        if (icmp_handle_ == platform::invalid_icmp_handle) {
            raw_mode_ = true;
            // Dropping the functions makes the destructor and request() treat library mode as
            // absent.
            icmp_ = icmp_echo_functions();
        }
    }
    if (raw_mode_) {
        raw_socket_.reset(platform::open_raw_icmp_socket());
        // Non-blocking mode lets raw_receive treat a would-block read as an unmatched datagram and
        // keep waiting.
        if (raw_socket_.valid() && !platform::set_non_blocking(raw_socket_.get())) raw_socket_.reset();
    }
}

ping_thread::~ping_thread() {
    // Closing the handle ends any outstanding request before the event and buffer go.
    if (icmp_handle_ != platform::invalid_icmp_handle) icmp_.close_handle(icmp_handle_);
}

void ping_thread::wake() { wake_event_.set(); }

void ping_thread::report(std::uint8_t kind, std::uint16_t flag, std::uint32_t value) {
    if (handler_)
        handler_->on_status(kind, flag, value);
    else
        calibration_sink(kind, flag, value);
}

// Only a received result counts: a calibration answer faster than half the ping time limit marks
// the probe calibrated.
void ping_thread::calibration_sink(std::uint8_t kind, std::uint16_t flag, std::uint32_t value) {
    if (kind != report_result || flag != 0) return;
    const int limit = settings().get_int("smart_control", "ping_time_limit", 300);
    if (static_cast<double>(value) < limit / 2.0) calibrated_ = true;
}

void ping_thread::run() {
    try {
        reply_event_.reset();
        // Detaching the handler routes the calibration reports to calibration_sink; the handler is
        // restored before anything else is reported.
        ping_status_handler* const kept = handler_;
        handler_ = nullptr;
        calibrated_ = false;
        const auto calibration_wait =
            static_cast<std::uint32_t>(settings().get_int("smart_control", "ping_time_limit", 3000));
        // Up to two calibration requests, stopping at the first one that succeeds.
        for (int attempt = 0; attempt < 2 && !calibrated_; ++attempt) request(calibration_wait);
        handler_ = kept;
        if (!calibrated_) return;

        report(report_started, 0, target_);
        for (;;) {
            // Index 1 is the wake event. Being manual-reset, it stays set after wake(), so every
            // later pass requests again without waiting.
            if (platform::timed_wait_any({stop_event(), wake_event_}, platform::infinite) != 1) break;
            request(timeout_);
            const std::uint32_t pause = handler_ ? handler_->probe_interval() : no_handler_pause;
            const int paused = platform::timed_wait_any({stop_event()}, pause);
            // If the pause wait itself fails, sleeping keeps the loop from spinning; index 0 means
            // stop.
            if (paused == platform::wait_failed) std::this_thread::sleep_for(std::chrono::milliseconds(pause));
            if (paused == 0) break;
        }
        report(report_stopped, 0, 0);
    } catch (const std::runtime_error&) {
        // A raw socket failure ends the probe without a further report.
    }
}

void ping_thread::request(std::uint32_t wait) {
    if (raw_mode_) {
        if (raw_socket_.valid() && raw_send() == 0) raw_receive(wait);
    } else if (icmp_handle_ != platform::invalid_icmp_handle) {
        library_send();
        library_wait(wait + library_wait_margin);
    }
}

int ping_thread::raw_send() {
    std::uint8_t buffer[reply_buffer_size];
    // A fresh random sequence per request lets raw_reply_matches ignore late replies to earlier
    // requests.
    sequence_ = static_cast<std::uint16_t>(std::rand());
    build_echo_request(buffer, sizeof buffer, sequence_);
    send_tick_ = platform::tick_count();
    const int sent = platform::send_to(raw_socket_.get(), buffer, raw_request_size, target_, htons(80));
    const int error = sent < 0 ? platform::last_socket_error() : 0;
    // The sent step is reported even when sending failed.
    report(report_sent, 0, 0);
    if (sent >= 0) return 0;
    // An unreachable host counts as an immediate result and returns non-zero, so request() skips
    // the receive. Any other send error throws and ends run().
    if (error == platform::wsa_host_unreachable) {
        report(report_result, 0, 0);
        return error;
    }
    throw std::runtime_error("sendto request error");
}

bool ping_thread::raw_reply_matches(const std::uint8_t* datagram, std::size_t length) const {
    // 28 bytes is the smallest IPv4 header plus the 8-byte ICMP header.
    if (length < 28) return false;
    // The header length is in 32-bit words: a value of 5 gives offset 20.
    const std::size_t offset = static_cast<std::size_t>(datagram[0] & 0x0F) * 4;
    // A header length that points past the datagram cannot be an echo reply.
    if (offset + 8 > length) return false;
    std::uint16_t sequence;
    std::memcpy(&sequence, datagram + offset + 6, 2);
    // Type 0 is an echo reply; the sequence is compared in the same byte order it was written.
    return datagram[offset] == 0 && sequence == sequence_;
}

// Waits until a matching reply, a timeout or stop. Each unmatched datagram spends part of the
// remaining wait.
void ping_thread::raw_receive(std::uint32_t wait) {
    if (stop_event().try_wait()) return;
    for (;;) {
        const std::uint32_t t0 = platform::tick_count();
        const int woke =
            platform::timed_wait_any({stop_event(), platform::waitable::socket(raw_socket_.get(), POLLIN)}, wait);
        // Index 0 is the stop event; stopping reports nothing.
        if (woke == 0) return;
        if (woke == platform::wait_timeout) {
            // A lost attempt reports timeout_, not the shorter calibration wait.
            report(report_result, 1, timeout_);
            return;
        }
        if (woke != 1) throw std::runtime_error("WSAWaitForMultipleEvents error");
        std::uint8_t datagram[reply_buffer_size];
        const int got = platform::receive_from(raw_socket_.get(), datagram, sizeof datagram, nullptr);
        // A would-block read is not an error; it falls through to the elapsed-time check.
        if (got < 0 && platform::last_socket_error() != platform::wsa_would_block)
            throw std::runtime_error("recvfrom request error");
        const std::uint32_t now = platform::tick_count();
        if (got > 0 && raw_reply_matches(datagram, static_cast<std::size_t>(got))) {
            report(report_result, 0, platform::ticks_between(send_tick_, now));
            return;
        }
        const std::uint32_t elapsed = platform::ticks_between(t0, now);
        if (elapsed > wait) {
            report(report_result, 1, timeout_);
            return;
        }
        wait -= elapsed;
        if (stop_event().try_wait()) return;
    }
}

void ping_thread::library_send() {
    send_tick_ = platform::tick_count();
    reply_event_.reset();
    std::memset(reply_buffer_.get(), 0, reply_buffer_size);
    const platform::ip_option_information options{ttl_, 0, 0, 0, nullptr};
    // The TTL option is omitted when disabled or when the TTL setting is 0.
    const bool with_ttl = !no_ttl_option_ && ttl_ > 0;
    // The 32-byte payload excludes the string's terminator.
    icmp_.send_echo2(icmp_handle_, &reply_event_, nullptr, nullptr, target_, library_payload, 32,
                     with_ttl ? &options : nullptr, reply_buffer_.get(), reply_buffer_size, timeout_);
    report(report_sent, 0, 0);
}

void ping_thread::abandon_request() {
    // The request is still outstanding (the calibration wait is shorter than its
    // timeout); its late answer would land in the buffer of the next request. Closing
    // the handle ends it; a fresh handle serves the next request.
    icmp_.close_handle(icmp_handle_);
    // If a new handle cannot be made, request() skips library requests from then on.
    icmp_handle_ = icmp_.create_file();
}

void ping_thread::library_wait(std::uint32_t wait) {
    const int woke = platform::timed_wait_any({stop_event(), reply_event_}, wait);
    if (woke == 0) return;
    if (woke == platform::wait_timeout) {
        report(report_result, 1, timeout_);
        abandon_request();
        return;
    }
    // A failed wait reports nothing.
    if (woke != 1) return;
    if (icmp_.parse_replies(reply_buffer_.get(), reply_buffer_size) == 0) {
        report(report_result, 1, timeout_);
        return;
    }
    platform::icmp_echo_reply reply;
    std::memcpy(&reply, reply_buffer_.get(), sizeof reply);
    // An answer that the TTL expired in transit counts as answered, as a direct echo reply does;
    // other statuses are a loss with value 0.
    if (reply.status != platform::ip_success && reply.status != platform::ip_ttl_expired_transit) {
        report(report_result, 1, 0);
        return;
    }
    const std::uint32_t round_trip = reply.round_trip_time <= library_own_round_trip_limit
                                         ? reply.round_trip_time
                                         : platform::ticks_between(send_tick_, platform::tick_count());
    report(report_result, 0, round_trip);
}

}  // namespace kvnet
