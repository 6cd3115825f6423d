#pragma once
// The smart limit: watches the latency to the first public hop and the download
// client's flows, and recomputes the flows' send and receive limits after every latency
// result; from the TCP and UDP probes it sets how fast the client may open new
// connections and UDP sessions.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>

#include "control_library/bandwidth_shaping/intelligent_speed_limit_rules.h"
#include "control_library/bandwidth_shaping/ping_thread.h"
#include "control_library/bandwidth_shaping/probe_status_handler.h"
#include "control_library/bandwidth_shaping/tcp_connect_thread.h"
#include "control_library/bandwidth_shaping/udp_connect_thread.h"
#include "control_library/core/mutex.h"
#include "control_library/core/thread.h"

namespace kvnet {

class net_flow_obj;

class intelligent_speed_limit : public thread {
public:
    intelligent_speed_limit();
    ~intelligent_speed_limit() override;

    void configure(std::uint32_t target, std::uint32_t udp_ttl, bool udp_enabled);
    void start_control();
    void stop_control();

    void set_send_flow(net_flow_obj* flow);
    void set_udp_send_flow(net_flow_obj* flow);
    void set_recv_flow(net_flow_obj* flow);

    std::uint32_t ping_status() const;
    std::uint32_t udp_status() const;
    void set_ping_deadline(std::uint32_t deadline) { ping_deadline_ = deadline; }
    std::uint32_t get_ping_deadline() const { return ping_deadline_; }
    void set_tcp_max(std::uint32_t maximum);
    std::uint32_t get_tcp_max() const { return tcp_max_; }
    void set_udp_max(std::uint32_t maximum);
    std::uint32_t get_udp_max() const { return udp_max_; }

    // Where the probes report; each probe gets the receiver of its own kind.
    ping_status_handler& ping_reports() { return ping_reports_; }
    tcp_connect_status_handler& tcp_reports() { return tcp_reports_; }
    udp_connect_status_handler& udp_reports() { return udp_reports_; }

    // The two steps of one round of the sampling loop, at tick `now`.
    void expire_deadline(std::uint32_t now);
    void sample_traffic(std::uint32_t now);

    // Current state, for the status exports and for tests.
    std::uint32_t send_limit() const { return send_limit_; }
    std::uint32_t recv_limit() const { return recv_limit_; }
    std::uint32_t smoothed_ping() const { return smoothed_ping_; }
    std::uint32_t drop_divisor() const { return drop_divisor_; }
    std::uint32_t turn() const { return turn_; }
    std::uint32_t tcp_threshold() const { return tcp_threshold_; }
    std::uint32_t udp_threshold() const { return udp_threshold_; }

protected:
    void run() override;

private:
    template <typename Handler>
    class report_receiver : public Handler {
    public:
        using report_method = void (intelligent_speed_limit::*)(std::uint8_t, std::uint16_t, std::uint32_t);
        report_receiver(intelligent_speed_limit& owner, report_method method, std::uint32_t interval)
            : owner_(owner), method_(method), interval_(interval) {}
        void on_status(std::uint8_t kind, std::uint16_t flag, std::uint32_t value) override {
            (owner_.*method_)(kind, flag, value);
        }
        std::uint32_t probe_interval() override { return interval_; }

    private:
        intelligent_speed_limit& owner_;
        report_method method_;
        std::uint32_t interval_;
    };

    void on_ping_report(std::uint8_t kind, std::uint16_t flag, std::uint32_t value);
    void on_tcp_report(std::uint8_t kind, std::uint16_t flag, std::uint32_t value);
    void on_udp_report(std::uint8_t kind, std::uint16_t flag, std::uint32_t value);

    void evaluate(std::uint32_t latency);
    void apply_send_limit(std::uint32_t limit);
    void apply_recv_limit(std::uint32_t limit, std::uint32_t rate, std::uint32_t previous_limit);
    void decide_tcp(std::uint32_t now);
    void decide_udp(std::uint32_t now);
    void set_udp_normal();
    void set_udp_blocked();
    void set_udp_tight();
    std::uint32_t udp_sections() const;

    void start_probes();
    void stop_probes();

    report_receiver<ping_status_handler> ping_reports_{*this, &intelligent_speed_limit::on_ping_report, 1000};
    report_receiver<tcp_connect_status_handler> tcp_reports_{*this, &intelligent_speed_limit::on_tcp_report, 1000};
    report_receiver<udp_connect_status_handler> udp_reports_{*this, &intelligent_speed_limit::on_udp_report, 2000};

    const std::uint32_t min_send_speed_ = 2000;
    const std::uint32_t min_recv_speed_ = 10000;
    const std::uint32_t initial_send_cap_ = 320000;
    const std::uint32_t initial_recv_cap_ = 320000;
    const std::size_t sample_window_ = 50;
    // Weight of the previous smoothed latency. Kept in double precision: 0.4f * 750 is
    // 299.99998, and truncation would turn every exact result into one below it.
    const double smoothing_ = 0.6;
    std::atomic<std::uint32_t> ping_deadline_{300};

    // Evaluations come from the ping probe's thread and from the deadline expiry on this
    // object's thread; this lock keeps them, and the pending request they share, apart.
    mutex evaluation_lock_;
    std::uint32_t pending_send_tick_ = 0;
    std::uint32_t expiry_tick_ = 0;
    std::uint32_t send_cap_ = 0, recv_cap_ = 0;
    std::atomic<std::uint32_t> drop_divisor_{7};
    std::atomic<std::uint32_t> send_limit_{unlimited}, recv_limit_{unlimited};
    std::atomic<std::uint32_t> smoothed_ping_{0};
    std::atomic<std::uint32_t> turn_{2};

    mutex sample_lock_;
    std::deque<traffic_sample> send_samples_, recv_samples_;

    // Each queue is used on its probe's thread only.
    const std::size_t tcp_window_ = 30, udp_window_ = 30;
    const std::uint32_t tcp_low_ = 50, udp_low_ = 50;
    const std::uint32_t tcp_avg_limit_ = 1500, udp_avg_limit_ = 1500;
    std::deque<probe_sample> tcp_samples_, udp_samples_;
    std::atomic<std::uint32_t> tcp_threshold_{unlimited}, udp_threshold_{unlimited};

    std::uint32_t target_ = 0;
    std::uint32_t udp_ttl_ = 0;
    bool udp_enabled_ = true;
    std::atomic<net_flow_obj*> send_flow_{nullptr}, udp_send_flow_{nullptr}, recv_flow_{nullptr};
    std::atomic<std::uint32_t> tcp_max_{unlimited}, udp_max_{unlimited};

    std::unique_ptr<ping_thread> ping_probe_;
    std::unique_ptr<tcp_connect_thread> tcp_probe_;
    std::unique_ptr<udp_connect_thread> udp_probe_;
    // Read by client threads (the UDP maximum setter) while the probe may be replaced.
    std::atomic<bool> udp_probe_running_{false};
};

}  // namespace kvnet
