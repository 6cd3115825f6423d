/*
 * The trace-side counterpart of the probe recorder, without arrival ticks or an interval.
 * on_status appends (kind, hop, address) under a mutex and notifies every waiter. wait_for_kind
 * sleeps on the condition variable until any report of the requested kind exists or the timeout
 * passes, then returns a copy of everything recorded so far.
 */
#pragma once
// Records trace reports in order, for tests that wait on them.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <tuple>
#include <vector>

#include "control_library/route_discovery/trace_status_handler.h"

// The arguments of one on_status call. The defaulted == lets gtest compare whole expected
// sequences.
struct trace_report_record {
    std::uint8_t kind;
    std::uint16_t hop;
    std::uint32_t address;
    bool operator==(const trace_report_record&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const trace_report_record& r) {
    return out << "(" << int(r.kind) << ", " << r.hop << ", " << r.address << ")";
}

class recording_trace_handler : public kvnet::trace_status_handler {
public:
    // notify_all wakes every waiter, and each waiter rechecks its own kind.
    void on_status(std::uint8_t kind, std::uint16_t hop, std::uint32_t address) override {
        std::lock_guard guard(lock_);
        reports_.push_back({kind, hop, address});
        changed_.notify_all();
    }
    // Waits until a report of `kind` arrived (real time), then returns all reports.
    std::vector<trace_report_record> wait_for_kind(std::uint8_t kind, int timeout_ms = 10000) {
        std::unique_lock guard(lock_);
        // The search stops at the first match. A report of that kind that arrived before the call
        // ends the wait at once, and on timeout the list returns as it stands.
        changed_.wait_for(guard, std::chrono::milliseconds(timeout_ms), [&] {
            for (const auto& r : reports_)
                if (r.kind == kind) return true;
            return false;
        });
        return reports_;
    }
    std::vector<trace_report_record> reports() {
        std::lock_guard guard(lock_);
        return reports_;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<trace_report_record> reports_;
};
