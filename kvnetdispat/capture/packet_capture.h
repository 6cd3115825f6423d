#pragma once
// Capture of every packet of this network namespace (libpcap, device "any"). The handle
// is non-blocking and its selectable descriptor joins the daemon's poll: in immediate
// mode a blocking read would never return once traffic stops.
#include <cstdint>
#include <functional>
#include <string>

#include "kvnetdispat/core/packet_parser.h"

struct pcap;

namespace kvnetdispat {

struct capture_statistics {
    std::uint64_t packets = 0;  // handed to the sink
    std::uint64_t dropped = 0;  // lost by the kernel or the interface, as pcap reports them
};

class packet_capture {
public:
    explicit packet_capture(std::string device = "any");
    ~packet_capture();
    packet_capture(const packet_capture&) = delete;
    packet_capture& operator=(const packet_capture&) = delete;

    // False with a reason when capture cannot start.
    bool open(std::string& error);
    void close();
    bool is_open() const { return handle_ != nullptr; }
    int descriptor() const { return descriptor_; }

    // Takes every frame waiting now; false (handle closed) with a reason on a capture error.
    bool take_waiting(const std::function<void(const packet_view&)>& sink, std::string& error);

    capture_statistics statistics();

private:
    std::string device_;
    pcap* handle_ = nullptr;
    int descriptor_ = -1;
    cooked_header header_ = cooked_header::v1;
    std::uint64_t packets_ = 0;
    std::uint64_t dropped_before_ = 0;  // drops of handles closed since
};

}  // namespace kvnetdispat
