#pragma once
// Base of every worker object. A derived class supplies `run`; the run body waits on
// `stop_event()` with its period and ends when the wait succeeds.
#include <cstdint>
#include <memory>
#include <thread>

#include "platform/event.h"

namespace kvnet {

class thread {
public:
    thread();
    virtual ~thread();
    thread(const thread&) = delete;
    thread& operator=(const thread&) = delete;

    // Starts a new system thread running `run`. Throws std::logic_error when the previous
    // run has not ended. Returns false when the system refused to create the thread.
    bool start();
    // Asks the running body to end. Throws std::logic_error when never started.
    void signal_stop();
    // Asks the body to end and waits for it without limit; returns at once when never started.
    void stop();
    bool is_stopped() const;

    std::thread::id thread_id() const { return id_; }

protected:
    virtual void run() = 0;
    platform::event& stop_event() { return stop_event_; }

private:
    // Owners stop their threads before destroying them; the handle outlives the run so
    // that `is_stopped` and the next `start` can look at the previous run.
    struct run_handle {
        std::thread system_thread;
        platform::event ended{platform::reset_mode::manual};
    };

    platform::event stop_event_{platform::reset_mode::manual};
    std::unique_ptr<run_handle> handle_;
    std::thread::id id_{};
};

}  // namespace kvnet
