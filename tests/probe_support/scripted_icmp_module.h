#pragma once
// A stand-in for the system's ICMP echo module whose answers a test scripts, for cases
// the test bed cannot produce (error answers, exact round trips, requests that cannot be
// issued). Installed under a module name for its lifetime; one at a time.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/icmp_echo.h"
#include "platform/system_module.h"
#include "platform/tick.h"

namespace scripted_icmp {

struct answer {
    std::uint32_t status = platform::ip_success;
    std::uint32_t address = 0;
    std::uint32_t round_trip = 1;     // the record's own round trip
    std::uint32_t replies = 1;        // what IcmpParseReplies finds
    std::uint32_t elapse_ms = 0;      // the manual clock moves on by this before the answer
    bool signal = true;               // false: the answer never comes
    std::uint32_t issue_error = platform::icmp_error_io_pending;  // anything else: not issued
};

struct request {
    std::uint32_t destination;
    bool has_options;
    std::uint8_t ttl;
    std::uint32_t timeout;
    std::string payload;
};

// A tick source the scripted answers move forward.
inline std::atomic<std::uint32_t> manual_tick{100000};

class module {
public:
    explicit module(std::string name = "iphlpapi.dll", bool with_send = true) : name_(std::move(name)) {
        current() = this;
        platform::module_entries entries{
            {"IcmpCreateFile", reinterpret_cast<platform::entry_point>(&create)},
            {"IcmpParseReplies", reinterpret_cast<platform::entry_point>(&parse)},
            {"IcmpCloseHandle", reinterpret_cast<platform::entry_point>(&close)},
        };
        if (with_send) entries["IcmpSendEcho2"] = reinterpret_cast<platform::entry_point>(&send);
        platform::install_module(name_, entries);
    }
    ~module() {
        if (manual_) platform::set_tick_source({});
        platform::remove_installed_module(name_);
        current() = nullptr;
    }
    module(const module&) = delete;
    module& operator=(const module&) = delete;

    // Drives the tick from manual_tick while the module lives.
    void use_manual_tick() {
        manual_ = true;
        platform::set_tick_source([] { return manual_tick.load(); });
    }

    void push(answer a) {
        std::lock_guard guard(lock_);
        answers_.push_back(a);
    }
    std::vector<request> requests() {
        std::lock_guard guard(lock_);
        return requests_;
    }
    int open_handles() const { return open_.load(); }

private:
    static module*& current() {
        static module* instance = nullptr;
        return instance;
    }
    static platform::icmp_handle create() {
        ++current()->open_;
        return reinterpret_cast<platform::icmp_handle>(0x5151);
    }
    static int close(platform::icmp_handle) {
        --current()->open_;
        return 1;
    }
    static std::uint32_t parse(void* buffer, std::uint32_t) {
        platform::icmp_echo_reply r;
        std::memcpy(&r, buffer, sizeof r);
        return r.reserved;
    }
    static std::uint32_t send(platform::icmp_handle, platform::event* done, void*, void*, std::uint32_t destination,
                              const void* data, std::uint16_t size, const platform::ip_option_information* options,
                              void* buffer, std::uint32_t buffer_size, std::uint32_t timeout) {
        module* self = current();
        answer a{};
        a.signal = false;
        {
            std::lock_guard guard(self->lock_);
            self->requests_.push_back({destination, options != nullptr, options ? options->ttl : std::uint8_t{0},
                                       timeout, std::string(static_cast<const char*>(data), size)});
            if (!self->answers_.empty()) {
                a = self->answers_.front();
                self->answers_.pop_front();
            }
        }
        if (a.issue_error != platform::icmp_error_io_pending) {
            platform::set_icmp_last_error(a.issue_error);
            return 0;
        }
        platform::set_icmp_last_error(platform::icmp_error_io_pending);
        if (!a.signal) return 0;
        manual_tick += a.elapse_ms;
        platform::icmp_echo_reply r{};
        r.address = a.address;
        r.status = a.status;
        r.round_trip_time = a.round_trip;
        r.reserved = static_cast<std::uint16_t>(a.replies);
        if (buffer_size >= sizeof r) std::memcpy(buffer, &r, sizeof r);
        done->set();
        return 0;
    }

    std::string name_;
    std::mutex lock_;
    std::deque<answer> answers_;
    std::vector<request> requests_;
    std::atomic<int> open_{0};
    bool manual_ = false;
};

}  // namespace scripted_icmp
