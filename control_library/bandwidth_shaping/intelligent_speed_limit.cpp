/*
 * Runs the smart limit's own thread and reacts to reports from the three probes. Every 50 ms the
 * thread expires an unanswered latency request; every 100 ms it appends the flows' cumulative
 * handled bytes to bounded sample queues. Each latency result, or expiry, goes to evaluate. There
 * the latency is smoothed, the samples become send and receive rates, and new limits are computed;
 * when both limits move the same way, only one is applied. TCP and UDP probe results instead set
 * the flows' TCP and UDP section settings from connection counts, losses and average times.
 * evaluation_lock_ keeps the ping probe's thread and this thread apart over the pending request.
 */
#include "control_library/bandwidth_shaping/intelligent_speed_limit.h"

#include "control_library/bandwidth_shaping/intelligent_speed_limit_flows.h"
#include "platform/tick.h"
#include "platform/wait.h"

namespace kvnet {
namespace {

constexpr std::uint8_t tcp_protocol = 6;
constexpr std::uint8_t udp_protocol = 17;

// Keeps only the newest `window` samples: with a window of 50, the 51st push drops the oldest.
template <typename Sample>
void append_trimmed(std::deque<Sample>& queue, const Sample& sample, std::size_t window) {
    queue.push_back(sample);
    while (queue.size() > window) queue.pop_front();
}

}  // namespace

intelligent_speed_limit::intelligent_speed_limit() = default;

// The thread and the probes are stopped before any member is destroyed.
intelligent_speed_limit::~intelligent_speed_limit() { stop_control(); }

void intelligent_speed_limit::configure(std::uint32_t target, std::uint32_t udp_ttl, bool udp_enabled) {
    target_ = target;
    udp_ttl_ = udp_ttl;
    udp_enabled_ = udp_enabled;
}

void intelligent_speed_limit::start_control() {
    start();
    start_probes();
}

void intelligent_speed_limit::stop_control() {
    // stop() runs only on a running thread, but the probes are stopped either way.
    if (!is_stopped()) stop();
    stop_probes();
}

void intelligent_speed_limit::set_send_flow(net_flow_obj* flow) {
    send_flow_ = flow;
    // With UDP disabled, a flow gets at once the same setting set_udp_normal would give it.
    if (flow && !udp_enabled_) set_flow_sections(flow, udp_protocol, 5, 100);
}

void intelligent_speed_limit::set_udp_send_flow(net_flow_obj* flow) {
    udp_send_flow_ = flow;
    if (flow && !udp_enabled_) set_flow_sections(flow, udp_protocol, 2, 100);
}

void intelligent_speed_limit::set_recv_flow(net_flow_obj* flow) { recv_flow_ = flow; }

std::uint32_t intelligent_speed_limit::ping_status() const { return ping_status_of(smoothed_ping_, ping_deadline_); }

std::uint32_t intelligent_speed_limit::udp_sections() const {
    return flow_udp_sections(send_flow_) + flow_udp_sections(udp_send_flow_);
}

std::uint32_t intelligent_speed_limit::udp_status() const { return udp_sections(); }

void intelligent_speed_limit::set_tcp_max(std::uint32_t maximum) {
    tcp_max_ = maximum;
    net_flow_obj* flow = send_flow_;
    // A new maximum already exceeded blocks TCP sections at once, as decide_tcp would, instead of
    // waiting for the next probe result.
    if (flow && machine_tcp_connection_count() > maximum) set_flow_sections(flow, tcp_protocol, 0, 100);
}

void intelligent_speed_limit::set_udp_max(std::uint32_t maximum) {
    udp_max_ = maximum;
    // Takes effect at once only while the UDP probe runs; otherwise only the stored value changes.
    if (udp_probe_running_ && udp_sections() > maximum) set_udp_blocked();
}

void intelligent_speed_limit::run() {
    // `next` starts at the current tick, so the first round samples at once.
    std::uint32_t next = platform::tick_count();
    do {
        const std::uint32_t now = platform::tick_count();
        expire_deadline(now);
        // The signed difference survives tick wrap-around: next 0xFFFFFFF0 and now 0x10 differ by
        // 32, which is at least 0, so sampling is due.
        if (static_cast<std::int32_t>(now - next) >= 0) {
            sample_traffic(now);
            next = now + 100;
        }
    } while (!platform::wait_for(stop_event(), 50));
}

void intelligent_speed_limit::expire_deadline(std::uint32_t now) {
    if (!send_flow_) return;
    scoped_lock hold(evaluation_lock_);
    // Zero means no request is outstanding. With deadline 300, a request sent at tick 1000 is
    // judged from tick 1300 on, with a latency of at least 300.
    if (pending_send_tick_ == 0 || now - pending_send_tick_ < ping_deadline_) return;
    evaluate(now - pending_send_tick_);
    pending_send_tick_ = 0;
    // The expiry time is kept so a late result within the next 500 ms can be ignored.
    expiry_tick_ = now;
}

void intelligent_speed_limit::sample_traffic(std::uint32_t now) {
    if (net_flow_obj* send = send_flow_) {
        // The send side adds the main and UDP send flows. These are cumulative totals, which
        // window_rate turns into rates.
        const std::uint64_t bytes = flow_handled_bytes(send) + flow_handled_bytes(udp_send_flow_);
        scoped_lock hold(sample_lock_);
        append_trimmed(send_samples_, {bytes, now}, sample_window_);
    }
    if (net_flow_obj* recv = recv_flow_) {
        const std::uint64_t bytes = flow_handled_bytes(recv);
        scoped_lock hold(sample_lock_);
        append_trimmed(recv_samples_, {bytes, now}, sample_window_);
    }
}

void intelligent_speed_limit::on_ping_report(std::uint8_t kind, std::uint16_t, std::uint32_t value) {
    const std::uint32_t now = platform::tick_count();
    scoped_lock hold(evaluation_lock_);
    if (kind == report_sent) {
        // Zero is reserved for "none pending", so a request sent at tick 0 is stored as 1.
        pending_send_tick_ = now == 0 ? 1 : now;
    } else if (kind == report_result) {
        // A result with a request pending is on time and is evaluated at its own value. Otherwise,
        // one arriving within 500 ms of the last expiry is dropped, and a later one counts as the
        // deadline minus 1, which is 299 with the default 300.
        if (pending_send_tick_ != 0) {
            pending_send_tick_ = 0;
            evaluate(value);
        } else if (now - expiry_tick_ >= 500) {
            // The deadline expiry already judged this request: it came back late.
            evaluate(ping_deadline_ - 1);
        }
    }
}

void intelligent_speed_limit::evaluate(std::uint32_t latency) {
    const std::uint32_t now = platform::tick_count();
    // The new value is 0.4 × latency + 0.6 × the old value, truncated: old 200 and latency 100
    // give 40 + 120 = 160.
    smoothed_ping_ = static_cast<std::uint32_t>((1.0 - smoothing_) * latency + smoothing_ * smoothed_ping_.load());
    std::uint32_t send_rate = 0, recv_rate = 0;
    {
        scoped_lock hold(sample_lock_);
        // The send side is judged over the second before the request left.
        if (!send_samples_.empty()) send_rate = window_rate(send_samples_, now - latency - 1000, now - latency);
        // Receiving is measured from the request's departure up to now, or from 200 ms earlier
        // when the latency is 400 or less: latency 100 at tick 10,000 starts at 9,700.
        const std::uint32_t recv_start = latency > 400 ? now - latency : now - latency - 200;
        if (!recv_samples_.empty()) recv_rate = window_rate(recv_samples_, recv_start, now);
    }

    const std::uint32_t deadline = ping_deadline_;
    const std::uint32_t old_send = send_limit_, old_recv = recv_limit_;
    std::uint32_t new_send = old_send, new_recv = old_recv;
    if (send_flow_) {
        // The first evaluation with a flow fixes its cap at the larger of 320,000 and 1.5 × the
        // rate: a rate of 400,000 gives 600,000. Nothing here resets it afterwards.
        if (send_cap_ == 0) send_cap_ = std::max(initial_send_cap_, static_cast<std::uint32_t>(1.5 * send_rate));
        new_send = adjust_limit({smoothed_ping_, send_rate, deadline, deadline / 2, min_send_speed_}, send_cap_, old_send);
    }
    if (recv_flow_) {
        if (recv_cap_ == 0) recv_cap_ = std::max(initial_recv_cap_, static_cast<std::uint32_t>(1.5 * recv_rate));
        new_recv = adjust_limit({smoothed_ping_, recv_rate, deadline, deadline / 2, min_recv_speed_}, recv_cap_, old_recv);
    }

    // When both limits move the same way only one changes per evaluation, alternating,
    // so that the line is not shaken by two steps at once.
    const bool up = old_send < new_send && old_recv < new_recv;
    const bool down = old_send > new_send && old_recv > new_recv;
    const std::uint32_t turn = turn_;
    // turn_ records what changed last: 0 send, 1 receive, 2 both. Both rising after 2 or 1 moves
    // send; both falling moves send only after a receive step. For example, from 2, two rising
    // evaluations move send and then receive. The new value that is not applied is dropped and
    // computed again next time.
    if ((up && turn != 0) || (down && turn == 1)) {
        send_limit_ = new_send;
        apply_send_limit(new_send);
        turn_ = 0;
    } else if (up || down) {
        recv_limit_ = new_recv;
        apply_recv_limit(new_recv, recv_rate, old_recv);
        turn_ = 1;
    } else {
        send_limit_ = new_send;
        recv_limit_ = new_recv;
        apply_send_limit(new_send);
        apply_recv_limit(new_recv, recv_rate, old_recv);
        turn_ = 2;
    }
}

void intelligent_speed_limit::apply_send_limit(std::uint32_t limit) {
    // Both send flows get a tenth of the limit, so 320,000 becomes 32,000.
    set_flow_speed(send_flow_, limit / 10, 100);
    set_flow_speed(udp_send_flow_, limit / 10, 100);
}

void intelligent_speed_limit::apply_recv_limit(std::uint32_t limit, std::uint32_t rate, std::uint32_t previous_limit) {
    net_flow_obj* flow = recv_flow_;
    if (!flow) return;
    bool changed = false;
    // The drop probability is set again only when next_drop_divisor reports a change: the default
    // divisor 7 gives 100 / 7 = 14 in integer division. The receive flow gets a fifth of the
    // limit.
    drop_divisor_ = next_drop_divisor(drop_divisor_, rate, previous_limit, changed);
    if (changed) set_receive_drop_probability(100 / drop_divisor_);
    set_flow_speed(flow, limit / 5, 100);
}

void intelligent_speed_limit::on_tcp_report(std::uint8_t kind, std::uint16_t flag, std::uint32_t value) {
    if (kind != report_result) return;
    const std::uint32_t now = platform::tick_count();
    // Each sample holds its tick, the value and whether the flag was 1. Only the newest 30 are
    // kept.
    append_trimmed(tcp_samples_, {now, value, flag == 1}, tcp_window_);
    decide_tcp(now);
}

void intelligent_speed_limit::decide_tcp(std::uint32_t now) {
    net_flow_obj* flow = send_flow_;
    if (!flow) return;
    // Checks run in order: over the maximum blocks; at or below 50 relaxes to 1/50; recent losses
    // block and, above a score of 128, lower the threshold; then an average under 1500 within the
    // threshold gives 1/50, and anything else gives 1/1000. For example, 80 connections with no
    // losses and an average of 900 get 1/50.
    const std::uint32_t connections = machine_tcp_connection_count();
    if (connections > tcp_max_) {
        set_flow_sections(flow, tcp_protocol, 0, 100);
    } else if (connections <= tcp_low_) {
        set_flow_sections(flow, tcp_protocol, 1, 50);
    } else if (const std::uint32_t score = loss_score(tcp_samples_, now); score >= 1) {
        if (score > 128) tcp_threshold_ = lowered_threshold(tcp_threshold_, connections, tcp_low_);
        set_flow_sections(flow, tcp_protocol, 0, 100);
    } else if (recent_average(tcp_samples_, now) < tcp_avg_limit_ && connections <= tcp_threshold_) {
        set_flow_sections(flow, tcp_protocol, 1, 50);
    } else {
        set_flow_sections(flow, tcp_protocol, 1, 1000);
    }
}

void intelligent_speed_limit::on_udp_report(std::uint8_t kind, std::uint16_t flag, std::uint32_t value) {
    if (kind != report_result) return;
    const std::uint32_t now = platform::tick_count();
    append_trimmed(udp_samples_, {now, value, flag == 1}, udp_window_);
    decide_udp(now);
}

void intelligent_speed_limit::decide_udp(std::uint32_t now) {
    // Counts sections across both send flows. With UDP disabled, anything up to the maximum stays
    // normal.
    const std::uint32_t sections = udp_sections();
    if (sections > udp_max_) {
        set_udp_blocked();
    } else if (!udp_enabled_ || sections <= udp_low_) {
        set_udp_normal();
    } else if (const std::uint32_t score = loss_score(udp_samples_, now); score >= 1) {
        // Unlike TCP, recent losses leave the current setting alone.
        if (score > 128) udp_threshold_ = lowered_threshold(udp_threshold_, sections, udp_low_);
    } else if (recent_average(udp_samples_, now) < udp_avg_limit_ && sections <= udp_threshold_) {
        set_udp_normal();
    } else {
        set_udp_tight();
    }
}

void intelligent_speed_limit::set_udp_normal() {
    // Each setting gives the UDP send flow and the main send flow their own values; the blocked
    // setting gives both zero.
    set_flow_sections(udp_send_flow_, udp_protocol, 2, 100);
    set_flow_sections(send_flow_, udp_protocol, 5, 100);
}

void intelligent_speed_limit::set_udp_blocked() {
    set_flow_sections(udp_send_flow_, udp_protocol, 0, 100);
    set_flow_sections(send_flow_, udp_protocol, 0, 100);
}

void intelligent_speed_limit::set_udp_tight() {
    set_flow_sections(udp_send_flow_, udp_protocol, 2, 500);
    set_flow_sections(send_flow_, udp_protocol, 4, 500);
}

}  // namespace kvnet
