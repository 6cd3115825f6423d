/*
 * Builds on any probe handler type passed as Handler and overrides its on_status and
 * probe_interval. Each on_status call appends one record and the current tick under a single
 * mutex, then wakes every waiter on the condition variable. The accessors copy the vectors out
 * under the same lock, so a test thread can read them while the reporting thread keeps appending.
 * The interval sits outside the lock in an atomic, so the test can change what probe_interval
 * returns without blocking a reporter.
 */
#pragma once
// Records probe reports in order, for tests that wait on them. Works for each of the
// three probe handler types.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <vector>

#include "control_library/bandwidth_shaping/probe_status_handler.h"
#include "platform/tick.h"

// One on_status call's arguments. The defaulted == and the stream operator let gtest compare whole
// vectors of records and print them when they differ.
struct probe_report_record {
    std::uint8_t kind;
    std::uint16_t flag;
    std::uint32_t value;
    bool operator==(const probe_report_record&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const probe_report_record& r) {
    return out << "(" << int(r.kind) << ", " << r.flag << ", " << r.value << ")";
}

template <typename Handler>
class recording_probe_handler : public Handler {
public:
    // The interval defaults to 0. It is only what probe_interval hands back to the caller.
    explicit recording_probe_handler(std::uint32_t interval = 0) : interval_(interval) {}

    // reports_ and ticks_ grow together under the lock, so ticks_[i] is always the tick at which
    // reports_[i] arrived.
    void on_status(std::uint8_t kind, std::uint16_t flag, std::uint32_t value) override {
        std::lock_guard guard(lock_);
        reports_.push_back({kind, flag, value});
        ticks_.push_back(platform::tick_count());
        changed_.notify_all();
    }
    // This reads the atomic without lock_, so set_interval from another thread takes effect on the
    // next call.
    std::uint32_t probe_interval() override { return interval_.load(); }
    void set_interval(std::uint32_t ms) { interval_ = ms; }

    // Waits (real time) until `count` reports of `kind` arrived; returns all reports.
    std::vector<probe_report_record> wait_for(std::uint8_t kind, std::size_t count = 1, int timeout_ms = 10000) {
        // The predicate is checked before the first sleep, so reports that arrived before this
        // call count. On timeout the current list is still returned, and callers must check the
        // count themselves.
        std::unique_lock guard(lock_);
        changed_.wait_for(guard, std::chrono::milliseconds(timeout_ms), [&] { return count_locked(kind) >= count; });
        return reports_;
    }
    std::vector<probe_report_record> reports() {
        std::lock_guard guard(lock_);
        return reports_;
    }
    // The tick at which each report arrived.
    std::vector<std::uint32_t> report_ticks() {
        std::lock_guard guard(lock_);
        return ticks_;
    }
    // Reports of one kind, in order.
    std::vector<probe_report_record> of_kind(std::uint8_t kind) {
        std::lock_guard guard(lock_);
        std::vector<probe_report_record> out;
        for (const auto& r : reports_)
            if (r.kind == kind) out.push_back(r);
        return out;
    }

private:
    // The caller must hold lock_. Each match adds the bool as 1.
    std::size_t count_locked(std::uint8_t kind) const {
        std::size_t n = 0;
        for (const auto& r : reports_) n += r.kind == kind;
        return n;
    }

    // This is atomic because neither set_interval nor probe_interval takes lock_.
    std::atomic<std::uint32_t> interval_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<probe_report_record> reports_;
    std::vector<std::uint32_t> ticks_;
};
