/*
 * Implements the raw ICMP test script. A single installed instance, guarded by installed_lock, is
 * what the static hooks used by the socket layer consult. open_scripted makes an AF_UNIX datagram
 * pair for each raw socket, giving the product one end and storing the other in peers_ at the same
 * index as in product_ends_. Test methods reach a socket by its open-order index and exchange
 * whole datagrams through the peer end. Hooks take installed_lock before lock_; test methods take
 * only lock_.
 */
#include "platform/raw_icmp_script.h"

#include "platform/socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace platform {
namespace {

std::mutex installed_lock;
raw_icmp_script* installed = nullptr;

}  // namespace

raw_icmp_script::raw_icmp_script() {
    std::lock_guard guard(installed_lock);
    // The most recently constructed script is the one the hooks see.
    installed = this;
}

raw_icmp_script::~raw_icmp_script() {
    {
        std::lock_guard guard(installed_lock);
        // Uninstalled before the peers close, so hooks stop treating product ends as scripted. The
        // product ends belong to the product's socket handles and are not closed here.
        installed = nullptr;
    }
    for (int fd : peers_) ::close(fd);
}

bool raw_icmp_script::open_scripted(int& product_end) {
    std::lock_guard guard(installed_lock);
    if (!installed) return false;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) {
        product_end = -1;
        // Returns true with -1, so the caller records a failure instead of opening a real raw
        // socket.
        return true;
    }
    std::lock_guard own(installed->lock_);
    installed->peers_.push_back(pair[1]);
    installed->product_ends_.push_back(pair[0]);
    product_end = pair[0];
    return true;
}

bool raw_icmp_script::is_scripted(int fd) {
    std::lock_guard guard(installed_lock);
    if (!installed) return false;
    std::lock_guard own(installed->lock_);
    for (int end : installed->product_ends_)
        if (end == fd) return true;
    return false;
}

int raw_icmp_script::scripted_send_error() {
    std::lock_guard guard(installed_lock);
    if (!installed) return 0;
    std::lock_guard own(installed->lock_);
    return installed->send_error_;
}

void raw_icmp_script::forget(int fd) {
    std::lock_guard guard(installed_lock);
    if (!installed) return;
    std::lock_guard own(installed->lock_);
    for (int& end : installed->product_ends_)
        if (end == fd) end = -1;
}

int raw_icmp_script::peer(std::size_t index, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        {
            std::lock_guard own(lock_);
            if (index < peers_.size()) return peers_[index];
        }
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        // Polls every 2 ms until the product opens the index-th socket or the deadline passes.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

std::size_t raw_icmp_script::sockets_opened() {
    std::lock_guard own(lock_);
    return peers_.size();
}

void raw_icmp_script::fail_sends_with(int socket_error) {
    std::lock_guard own(lock_);
    send_error_ = socket_error;
}

std::vector<std::uint8_t> raw_icmp_script::next_sent(std::size_t index, int timeout_ms) {
    const int fd = peer(index, timeout_ms);
    if (fd < 0) return {};
    pollfd readable{fd, POLLIN, 0};
    if (::poll(&readable, 1, timeout_ms) != 1) return {};
    // Each recv on a datagram socket returns one whole datagram, and 64 KiB holds any of them.
    std::vector<std::uint8_t> datagram(65536);
    const ssize_t got = ::recv(fd, datagram.data(), datagram.size(), 0);
    datagram.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return datagram;
}

bool raw_icmp_script::deliver(std::size_t index, const std::vector<std::uint8_t>& datagram) {
    const int fd = peer(index, 1000);
    // True only when the whole datagram went out in one send.
    return fd >= 0 && ::send(fd, datagram.data(), datagram.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(datagram.size());
}

std::vector<std::uint8_t> ipv4_datagram(std::uint32_t source, std::uint32_t destination,
                                        const std::vector<std::uint8_t>& icmp, std::uint8_t ttl) {
    std::vector<std::uint8_t> d(20, 0);
    const std::size_t total = 20 + icmp.size();
    // 0x45 means version 4 with a 5-word (20-byte) header; total length is big-endian.
    d[0] = 0x45;
    d[2] = static_cast<std::uint8_t>(total >> 8);
    d[3] = static_cast<std::uint8_t>(total);
    d[8] = ttl;
    d[9] = 1;  // ICMP
    // Lowest byte first, so a network-order u32 on a little-endian host is written in wire order.
    for (int i = 0; i < 4; ++i) {
        d[12 + i] = static_cast<std::uint8_t>(source >> (8 * i));
        d[16 + i] = static_cast<std::uint8_t>(destination >> (8 * i));
    }
    const std::uint16_t sum = internet_checksum(d.data(), 20);
    // Stored low byte first to match internet_checksum's memory-order result.
    d[10] = static_cast<std::uint8_t>(sum);
    d[11] = static_cast<std::uint8_t>(sum >> 8);
    d.insert(d.end(), icmp.begin(), icmp.end());
    return d;
}

}  // namespace platform
