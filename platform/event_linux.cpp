#include "event.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace platform {

event::event(reset_mode mode, bool initially_signalled)
    : fd_(::eventfd(initially_signalled ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK)), mode_(mode) {
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

event::~event() { ::close(fd_); }

void event::set() {
    // The counter only needs to be non-zero; a write fails only when it is saturated,
    // which leaves the event signalled anyway.
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(fd_, &one, sizeof one);
}

void event::reset() {
    std::uint64_t drained;
    [[maybe_unused]] auto got = ::read(fd_, &drained, sizeof drained);
}

bool event::try_wait() {
    if (mode_ == reset_mode::automatic) {
        std::uint64_t value;
        return ::read(fd_, &value, sizeof value) == sizeof value;
    }
    // A manual-reset event is only looked at: reading it would reset it.
    pollfd probe{fd_, POLLIN, 0};
    return ::poll(&probe, 1, 0) == 1 && (probe.revents & POLLIN);
}

}  // namespace platform
