#include "kvnetdispat/capture/packet_capture.h"

#include <pcap/pcap.h>

namespace kvnetdispat {
namespace {

// The cooked header, the longest IPv4 header and the two ports; the IP length field
// tells the bytes, so nothing more is needed.
constexpr int snapshot_length = 20 + 60 + 4;
constexpr int kernel_buffer = 16 << 20;
constexpr int block_timeout_ms = 50;

struct dispatch_context {
    const std::function<void(const packet_view&)>* sink;
    cooked_header header;
    std::uint64_t* packets;
};

void on_frame(u_char* user, const pcap_pkthdr* info, const u_char* frame) {
    auto* context = reinterpret_cast<dispatch_context*>(user);
    ++*context->packets;
    (*context->sink)(parse_cooked_frame(context->header, frame, info->caplen));
}

}  // namespace

packet_capture::packet_capture(std::string device) : device_(std::move(device)) {}

packet_capture::~packet_capture() { close(); }

bool packet_capture::open(std::string& error) {
    close();
    char message[PCAP_ERRBUF_SIZE] = {};
    pcap_t* handle = pcap_create(device_.c_str(), message);
    if (handle == nullptr) {
        error = message;
        return false;
    }
    pcap_set_snaplen(handle, snapshot_length);
    // Frames are handed over in blocks, at the latest after the block timeout: far fewer
    // wake-ups than one per frame, and counts are still at most that late. The handle is
    // polled without blocking, so a quiet link cannot hold a read up.
    pcap_set_immediate_mode(handle, 0);
    pcap_set_timeout(handle, block_timeout_ms);
    pcap_set_buffer_size(handle, kernel_buffer);
    const int activated = pcap_activate(handle);
    if (activated < 0) {
        error = std::string("cannot capture on ") + device_ + ": " + pcap_geterr(handle);
        pcap_close(handle);
        return false;
    }
    const int link = pcap_datalink(handle);
    if (link != DLT_LINUX_SLL && link != DLT_LINUX_SLL2) {
        error = "capture device " + device_ + " does not give cooked frames";
        pcap_close(handle);
        return false;
    }
    if (pcap_setnonblock(handle, 1, message) != 0 || pcap_get_selectable_fd(handle) < 0) {
        error = std::string("cannot poll the capture: ") + message;
        pcap_close(handle);
        return false;
    }
    handle_ = handle;
    header_ = link == DLT_LINUX_SLL ? cooked_header::v1 : cooked_header::v2;
    descriptor_ = pcap_get_selectable_fd(handle);
    return true;
}

void packet_capture::close() {
    if (handle_ == nullptr) return;
    dropped_before_ = statistics().dropped;
    pcap_close(handle_);
    handle_ = nullptr;
    descriptor_ = -1;
}

bool packet_capture::take_waiting(const std::function<void(const packet_view&)>& sink, std::string& error) {
    if (handle_ == nullptr) return false;
    dispatch_context context{&sink, header_, &packets_};
    // A bounded number of rounds, so that requests are served under a flood as well.
    for (int round = 0; round < 16; ++round) {
        const int taken = pcap_dispatch(handle_, -1, on_frame, reinterpret_cast<u_char*>(&context));
        if (taken == 0) return true;  // nothing more waiting
        if (taken < 0) {
            error = std::string("capture failed: ") + pcap_geterr(handle_);
            close();
            return false;
        }
    }
    return true;
}

capture_statistics packet_capture::statistics() {
    capture_statistics result{packets_, dropped_before_};
    pcap_stat counts{};
    if (handle_ != nullptr && pcap_stats(handle_, &counts) == 0)
        result.dropped = dropped_before_ + counts.ps_drop + counts.ps_ifdrop;
    return result;
}

}  // namespace kvnetdispat
