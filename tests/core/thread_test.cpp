/*
 * Checks the life cycle of kvnet::thread through a subclass whose run loop counts passes: stop on
 * a never-started object, a restart after a finished run, and the logic_error texts for starting
 * twice and for signalling a thread that never started.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "control_library/core/thread.h"
#include "platform/wait.h"

namespace {

// Counts passes until asked to stop; `release` lets a test hold the body inside a pass.
class counting_thread : public kvnet::thread {
public:
    std::atomic<int> passes{0};
    // Manual reset and set from the start, so passes run freely until a test resets it to hold the
    // body at the top of a pass.
    platform::event release{platform::reset_mode::manual, true};

protected:
    void run() override {
        do {
            platform::wait_for(release, platform::infinite);
            ++passes;
        } while (!platform::wait_for(stop_event(), 5));
    }
};

std::string logic_error_text(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::logic_error& error) {
        return error.what();
    }
    return "no logic error";
}

TEST(thread, never_started_object_stops_quietly_but_cannot_be_signalled) {
    counting_thread worker;
    EXPECT_TRUE(worker.is_stopped());
    worker.stop();
    // stop does nothing on a never-started object, but signal_stop throws.
    EXPECT_EQ(logic_error_text([&] { worker.signal_stop(); }), "try to stop a unstart thread");
}

TEST(thread, runs_until_stopped_and_can_start_again_after_an_ended_run) {
    counting_thread worker;
    ASSERT_TRUE(worker.start());
    EXPECT_FALSE(worker.is_stopped());
    worker.stop();
    EXPECT_TRUE(worker.is_stopped());
    const int after_first = worker.passes.load();
    EXPECT_GE(after_first, 1);

    ASSERT_TRUE(worker.start());  // the stop event is reset, so the new run goes on
    while (worker.passes.load() <= after_first) std::this_thread::yield();
    EXPECT_FALSE(worker.is_stopped());
    worker.stop();
    EXPECT_TRUE(worker.is_stopped());
}

TEST(thread, start_while_running_reports_and_leaves_the_run_alone) {
    counting_thread worker;
    // With release held, the first pass can't finish while the test checks the running state.
    worker.release.reset();
    ASSERT_TRUE(worker.start());
    const auto id = worker.thread_id();
    EXPECT_EQ(logic_error_text([&] { worker.start(); }),
              "last thread not stopped, now startanother thread at one thread obj");
    EXPECT_EQ(worker.thread_id(), id);
    EXPECT_FALSE(worker.is_stopped());

    // A signalled stop ends the loop once the pass in progress completes.
    worker.signal_stop();
    EXPECT_FALSE(worker.is_stopped());
    worker.release.set();
    worker.stop();
    EXPECT_TRUE(worker.is_stopped());
    // Exactly one pass: the body was held inside the first pass when the stop was signalled, and
    // the loop ended right after it.
    EXPECT_EQ(worker.passes.load(), 1);
}

}  // namespace
