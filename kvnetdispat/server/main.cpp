// kvnetdispat: the driver stand-in. Runs in the foreground until SIGTERM or SIGINT.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kvnetdispat/capture/packet_capture.h"
#include "kvnetdispat/core/driver_state.h"
#include "kvnetdispat/server/device_server.h"
#include "kvnetdispat/server/options.h"
#include "kvnetdispat/server/startup_error.h"

namespace {

// Counts captured packets into the state; a capture that fails is reported and tried
// again every few seconds while requests go on being served.
class counting {
public:
    // Opening is tried at once; when capture is not wanted, try_open and report return
    // immediately.
    counting(kvnetdispat::driver_state& state, bool wanted, const std::string& device)
        : state_(state), wanted_(wanted), capture_(device), device_(device) {
        try_open();
    }

    int descriptor() {
        // Called once per poll round, so a failed capture is reopened in the first round after
        // retry_at_ has passed.
        if (wanted_ && !capture_.is_open() && std::chrono::steady_clock::now() >= retry_at_) try_open();
        return capture_.descriptor();
    }

    void take_waiting() {
        report_new_drops();
        std::string error;
        if (capture_.is_open() &&
            !capture_.take_waiting([this](const kvnetdispat::packet_view& p) { state_.count_packet(p); }, error)) {
            std::fprintf(stderr, "kvnetdispat: %s; counting stops until capture works again\n", error.c_str());
            retry_at_ = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        }
    }

    void report() {
        if (!wanted_) return;
        const auto counts = capture_.statistics();
        std::fprintf(stderr, "kvnetdispat: captured %llu packets, %llu dropped\n",
                     static_cast<unsigned long long>(counts.packets), static_cast<unsigned long long>(counts.dropped));
    }

private:
    // Drops are looked at every few seconds and reported when there are new ones.
    void report_new_drops() {
        const auto now = std::chrono::steady_clock::now();
        if (!capture_.is_open() || now < drops_checked_at_ + std::chrono::seconds(5)) return;
        drops_checked_at_ = now;
        const std::uint64_t dropped = capture_.statistics().dropped;
        // Example: with 10 drops already reported and 25 now, it prints 15 new and 25 in all, then
        // remembers 25.
        if (dropped > drops_reported_)
            std::fprintf(stderr, "kvnetdispat: capture dropped %llu packets (%llu in all); counts are short by them\n",
                         static_cast<unsigned long long>(dropped - drops_reported_), static_cast<unsigned long long>(dropped));
        drops_reported_ = dropped;
    }

    void try_open() {
        if (!wanted_) return;
        std::string error;
        if (capture_.open(error)) {
            std::fprintf(stderr, "kvnetdispat: counting packets on device \"%s\"\n", device_.c_str());
        } else {
            std::fprintf(stderr, "kvnetdispat: %s; serving requests without counting, trying again\n", error.c_str());
            retry_at_ = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        }
    }

    kvnetdispat::driver_state& state_;
    bool wanted_;
    kvnetdispat::packet_capture capture_;
    std::string device_;
    std::chrono::steady_clock::time_point retry_at_{};
    std::chrono::steady_clock::time_point drops_checked_at_{};
    std::uint64_t drops_reported_ = 0;
};

int stop_signal_fd() {
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    // SIGTERM and SIGINT are blocked so they no longer end the process and are read from the
    // signalfd instead; this happens before the server is set up, so a stop signal during setup is
    // queued rather than fatal.
    if (::sigprocmask(SIG_BLOCK, &stops, nullptr) != 0) return -1;
    return ::signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK);
}

int serve(const kvnetdispat::options& options) {
    const int stop_fd = stop_signal_fd();
    if (stop_fd < 0) throw kvnetdispat::startup_error(std::string("cannot watch for stop signals: ") + std::strerror(errno));
    kvnetdispat::driver_state state;
    kvnetdispat::device_server server(state, options.device_dir, options.group);
    std::fprintf(stderr, "kvnetdispat: serving %s\n", server.socket_path().c_str());
    counting counter(state, options.capture, options.capture_device);
    std::vector<pollfd> fds;
    for (;;) {
        fds.clear();
        fds.push_back({stop_fd, POLLIN, 0});
        // A negative descriptor, meaning no open capture, is left out of the poll set.
        const int capture_fd = counter.descriptor();
        if (capture_fd >= 0) fds.push_back({capture_fd, POLLIN, 0});
        server.collect(fds);
        // The one-second timeout lets descriptor() retry a failed capture even when nothing is
        // ready; an interrupted poll only starts another round.
        if (::poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) {
            std::fprintf(stderr, "kvnetdispat: poll failed: %s\n", std::strerror(errno));
            return 1;
        }
        // fds[0] is always the stop signalfd; after leaving the loop and the final report, the
        // destructors release every client and remove the socket file.
        if (fds[0].revents != 0) break;
        // Counting first: the statistics a request asks for then include what has arrived.
        counter.take_waiting();
        server.dispatch(fds);
    }
    counter.report();
    std::fprintf(stderr, "kvnetdispat: stopped\n");
    ::close(stop_fd);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string error;
    // argv[0], the program name, is not passed.
    const auto options = kvnetdispat::parse_options(std::vector<std::string>(argv + 1, argv + argc), error);
    if (!options) {
        std::fprintf(stderr, "kvnetdispat: %s\n%s", error.c_str(), kvnetdispat::usage_text());
        // Exit status 2 marks a usage error, 1 a failure to run.
        return 2;
    }
    if (::geteuid() != 0) {
        std::fprintf(stderr, "kvnetdispat: must run as root (the device socket is root-owned and capture needs raw access)\n");
        return 1;
    }
    ::signal(SIGPIPE, SIG_IGN);
    try {
        return serve(*options);
    } catch (const kvnetdispat::startup_error& e) {
        std::fprintf(stderr, "kvnetdispat: %s\n", e.what());
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kvnetdispat: stopped by an internal error: %s\n", e.what());
        return 1;
    }
}
