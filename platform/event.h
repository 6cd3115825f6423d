#pragma once
// Event objects with the semantics of the system events the product was written
// against: manual-reset events stay signalled until reset, auto-reset events release
// exactly one successful waiter. Each event is an eventfd so that one wait can mix
// events and sockets.
#include <cstdint>

namespace platform {

enum class reset_mode { manual, automatic };

class event {
public:
    explicit event(reset_mode mode, bool initially_signalled = false);
    ~event();
    event(const event&) = delete;
    event& operator=(const event&) = delete;

    void set();
    void reset();
    // True when a zero-time wait would succeed; consumes the signal of an auto-reset event.
    bool try_wait();

    int fd() const { return fd_; }
    reset_mode mode() const { return mode_; }

private:
    int fd_;
    reset_mode mode_;
};

}  // namespace platform
