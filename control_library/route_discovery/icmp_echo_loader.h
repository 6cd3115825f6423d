#pragma once
// The system's ICMP echo functions, resolved at run time from "iphlpapi.dll" or, when
// that lacks one of them, from "icmp.dll". A trace loads them when it starts and unloads
// them when it stops; a probe or trace that holds an ICMP handle keeps its own reference
// (icmp_echo_functions), so the module stays loaded while any handle is open.
#include "platform/icmp_echo.h"
#include "platform/system_module.h"

namespace kvnet {

void load_icmp_echo();
// Balances one load_icmp_echo; the functions stop being ready when the last load goes.
void unload_icmp_echo();
// True while loaded with all four functions found.
bool icmp_echo_ready();

// One reference to the loaded functions; empty when they were not ready.
class icmp_echo_functions {
public:
    static icmp_echo_functions acquire();
    icmp_echo_functions() = default;
    ~icmp_echo_functions();
    icmp_echo_functions(icmp_echo_functions&& other) noexcept;
    icmp_echo_functions& operator=(icmp_echo_functions&& other) noexcept;
    icmp_echo_functions(const icmp_echo_functions&) = delete;
    icmp_echo_functions& operator=(const icmp_echo_functions&) = delete;

    explicit operator bool() const { return module_ != nullptr; }

    platform::icmp_create_file_fn create_file = nullptr;
    platform::icmp_send_echo2_fn send_echo2 = nullptr;
    platform::icmp_parse_replies_fn parse_replies = nullptr;
    platform::icmp_close_handle_fn close_handle = nullptr;

private:
    platform::module_handle module_ = nullptr;
};

}  // namespace kvnet
