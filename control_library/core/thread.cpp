#include "control_library/core/thread.h"

#include <stdexcept>
#include <system_error>

namespace kvnet {

thread::thread() = default;

thread::~thread() {
    // Destruction neither signals nor waits for a run. An ended run may still be leaving
    // its body, so it is joined (at once); a run that an owner forgot to stop keeps its
    // system thread and the handle it uses, rather than terminate the whole process.
    if (!handle_ || !handle_->system_thread.joinable()) return;
    if (handle_->ended.try_wait()) {
        handle_->system_thread.join();
        return;
    }
    handle_->system_thread.detach();
    [[maybe_unused]] run_handle* still_used_by_the_run = handle_.release();
}

bool thread::start() {
    if (handle_) {
        if (!handle_->ended.try_wait())
            throw std::logic_error("last thread not stopped, now startanother thread at one thread obj");
        if (handle_->system_thread.joinable()) handle_->system_thread.join();  // ended: returns at once
        handle_.reset();
    }
    stop_event_.reset();
    auto fresh = std::make_unique<run_handle>();
    run_handle* raw = fresh.get();
    try {
        fresh->system_thread = std::thread([this, raw] {
            run();
            raw->ended.set();
        });
    } catch (const std::system_error&) {
        return false;
    }
    id_ = fresh->system_thread.get_id();
    handle_ = std::move(fresh);
    return true;
}

void thread::signal_stop() {
    if (!handle_) throw std::logic_error("try to stop a unstart thread");
    stop_event_.set();
}

void thread::stop() {
    if (!handle_) return;
    signal_stop();
    if (handle_->system_thread.joinable()) handle_->system_thread.join();
}

bool thread::is_stopped() const { return !handle_ || handle_->ended.try_wait(); }

}  // namespace kvnet
