/*
 * Finds a system module that exports the four ICMP echo functions and shares their addresses under
 * one lock. load_icmp_echo tries two module names in turn and pushes one entry per call onto a
 * stack of loads. Each unload_icmp_echo frees and pops the newest entry. acquire takes its own
 * handle to the chosen module, which the returned object releases on destruction, so its function
 * pointers stay backed while it lives.
 */
#include "control_library/route_discovery/icmp_echo_loader.h"

#include <mutex>
#include <utility>
#include <vector>

namespace kvnet {
namespace {

struct loaded_functions {
    std::string module_name;
    platform::icmp_create_file_fn create_file = nullptr;
    platform::icmp_send_echo2_fn send_echo2 = nullptr;
    platform::icmp_parse_replies_fn parse_replies = nullptr;
    platform::icmp_close_handle_fn close_handle = nullptr;
};

std::mutex loader_lock;
std::vector<platform::module_handle> loads;  // one entry per load_icmp_echo not yet unloaded
loaded_functions current;
bool ready = false;

// Loads the module and resolves the four names; keeps the load in `loads` when the
// module exists, whether or not it has them all.
bool try_module(const char* name) {
    platform::module_handle module = platform::load_library(name);
    if (!module) return false;
    loaded_functions found{name,
                           platform::proc_as<platform::icmp_create_file_fn>(module, "IcmpCreateFile"),
                           platform::proc_as<platform::icmp_send_echo2_fn>(module, "IcmpSendEcho2"),
                           platform::proc_as<platform::icmp_parse_replies_fn>(module, "IcmpParseReplies"),
                           platform::proc_as<platform::icmp_close_handle_fn>(module, "IcmpCloseHandle")};
    // A module missing any of the four names is freed again, and the caller moves on to the next
    // name.
    if (found.create_file && found.send_echo2 && found.parse_replies && found.close_handle) {
        loads.push_back(module);
        current = found;
        return true;
    }
    platform::free_library(module);
    return false;
}

}  // namespace

void load_icmp_echo() {
    std::lock_guard guard(loader_lock);
    // Cleared first so that a failed reload never leaves an earlier success marked ready.
    ready = false;
    if (try_module("iphlpapi.dll") || try_module("icmp.dll")) {
        ready = true;
        return;
    }
    // Neither module has all four; stay balanced with the unload that follows.
    loads.push_back(nullptr);
}

void unload_icmp_echo() {
    std::lock_guard guard(loader_lock);
    if (loads.empty()) return;
    if (loads.back()) platform::free_library(loads.back());
    loads.pop_back();
    bool any_loaded = false;
    // ready stays set while any earlier successful load is still held; null entries from failed
    // loads do not count.
    for (auto module : loads) any_loaded = any_loaded || module;
    if (!any_loaded) ready = false;
}

bool icmp_echo_ready() {
    std::lock_guard guard(loader_lock);
    return ready;
}

icmp_echo_functions icmp_echo_functions::acquire() {
    std::lock_guard guard(loader_lock);
    icmp_echo_functions functions;
    if (!ready) return functions;
    // Takes a module handle of its own, released by the destructor; if that load fails, every
    // function pointer stays null.
    functions.module_ = platform::load_library(current.module_name);
    if (!functions.module_) return functions;
    functions.create_file = current.create_file;
    functions.send_echo2 = current.send_echo2;
    functions.parse_replies = current.parse_replies;
    functions.close_handle = current.close_handle;
    return functions;
}

icmp_echo_functions::~icmp_echo_functions() {
    if (module_) platform::free_library(module_);
}

icmp_echo_functions::icmp_echo_functions(icmp_echo_functions&& other) noexcept
    : create_file(other.create_file),
      send_echo2(other.send_echo2),
      parse_replies(other.parse_replies),
      close_handle(other.close_handle),
      module_(std::exchange(other.module_, nullptr)) {}

icmp_echo_functions& icmp_echo_functions::operator=(icmp_echo_functions&& other) noexcept {
    if (this != &other) {
        // The module this object held is released before it takes over other's.
        if (module_) platform::free_library(module_);
        create_file = other.create_file;
        send_echo2 = other.send_echo2;
        parse_replies = other.parse_replies;
        close_handle = other.close_handle;
        module_ = std::exchange(other.module_, nullptr);
    }
    return *this;
}

}  // namespace kvnet
