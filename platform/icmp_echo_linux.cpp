/*
 * Provides the ICMP echo API on Linux using raw IPv4 ICMP sockets. Each handle is an icmp_file
 * kept in a global list of shared pointers. IcmpSendEcho2 finds the handle, sends an echo request
 * and records a pending_request holding the caller's buffer and event. The handle's service thread
 * matches incoming replies and quoted errors to pending entries by sequence and destination, and
 * expires entries whose timeout has passed. Each matched or expired entry is finished by complete,
 * which writes an icmp_echo_reply into the buffer, sets the event and is followed by removal;
 * IcmpParseReplies reads that reply back.
 */
#include "platform/icmp_echo.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/socket.h"
#include "platform/tick.h"
#include "platform/timed_wait.h"

namespace platform {
namespace {

// Per thread, so the error a caller reads is the one its own call left; an asynchronous request's
// status reaches it only when IcmpParseReplies runs on that thread.
thread_local std::uint32_t last_error = 0;

constexpr std::size_t ip_header_min = 20;
constexpr std::size_t icmp_header = 8;

// Sequence and destination identify the answer, send_tick plus timeout give the deadline, and
// buffer, size and done belong to the caller until complete fills and signals them.
struct pending_request {
    std::uint16_t sequence;
    std::uint32_t destination;
    std::uint32_t send_tick;
    std::uint32_t timeout;
    event* done;
    std::uint8_t* buffer;
    std::uint32_t size;
};

std::uint16_t read_be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
// Copies the bytes unchanged, so an address from a header stays in network order like the
// destinations callers pass.
std::uint32_t read_raw32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Codes other than 0, 2 and 3, including 1, become host unreachable.
std::uint32_t unreachable_status(std::uint8_t code) {
    switch (code) {
        case 0: return ip_dest_net_unreachable;
        case 2: return ip_dest_prot_unreachable;
        case 3: return ip_dest_port_unreachable;
        default: return ip_dest_host_unreachable;
    }
}

// One open handle: a raw socket of its own, so that the socket's TTL is the request's,
// and a thread that matches answers to requests and ends requests at their timeout.
class icmp_file {
public:
    // The service thread starts only if the socket opened and became non-blocking; drain_socket
    // relies on non-blocking reads to stop.
    icmp_file() : socket_(open_raw_icmp_socket()), identifier_(next_identifier()) {
        if (socket_.valid() && set_non_blocking(socket_.get())) service_ = std::thread([this] { serve(); });
    }
    // closing_ is set before the wake so the serve loop ends after its current wait, and join then
    // returns.
    ~icmp_file() {
        closing_.store(true);
        wake_.set();
        if (service_.joinable()) service_.join();
    }
    bool usable() const { return service_.joinable(); }

    // Issues a request; false (with last_error) when it cannot be sent at all.
    bool send(std::uint32_t destination, const void* data, std::uint16_t size, const ip_option_information* options,
              std::uint8_t* buffer, std::uint32_t buffer_size, std::uint32_t timeout, event* done) {
        std::lock_guard guard(lock_);
        // Sequences count per handle and wrap at 65536; the lock gives each send a distinct value.
        const std::uint16_t sequence = ++sequence_;
        std::vector<std::uint8_t> message(icmp_header + size, 0);
        // Type 8 is echo request. The checksum field stays zero while the sum is taken, then is
        // stored at bytes 2 and 3.
        message[0] = 8;
        message[4] = static_cast<std::uint8_t>(identifier_ >> 8);
        message[5] = static_cast<std::uint8_t>(identifier_);
        message[6] = static_cast<std::uint8_t>(sequence >> 8);
        message[7] = static_cast<std::uint8_t>(sequence);
        if (size) std::memcpy(message.data() + icmp_header, data, size);
        const std::uint16_t sum = internet_checksum(message.data(), message.size());
        std::memcpy(message.data() + 2, &sum, 2);

        // TTL and TOS are set on the whole socket, which is why each handle has its own; -1 asks
        // the kernel for its default TTL.
        set_ttl(socket_.get(), options && options->ttl ? options->ttl : -1);
        set_type_of_service(socket_.get(), options ? options->tos : 0);
        // The entry is added before the datagram leaves, and the lock held through the send keeps
        // the service thread from matching or expiring it until send returns.
        pending_.push_back({sequence, destination, tick_count(), timeout, done, buffer, buffer_size});
        if (send_to(socket_.get(), message.data(), message.size(), destination, 0) < 0) {
            // This failure counts as sent: the request completes at once, and the caller's event
            // is already set when send returns true.
            if (last_socket_error() == wsa_host_unreachable) {
                // The local stack answers at once: no route to the destination.
                complete(pending_.back(), 0, ip_dest_host_unreachable, nullptr, 0, 0);
                pending_.pop_back();
                return true;
            }
            pending_.pop_back();
            last_error = ip_general_failure;
            return false;
        }
        // Wakes the service thread so it recomputes its wait with this request's deadline instead
        // of sleeping on an older one.
        wake_.set();
        return true;
    }

private:
    static std::uint16_t next_identifier() {
        // Seeded from a scaled process id so handles in different processes start at different
        // identifiers; each handle takes the next value.
        static std::atomic<std::uint16_t> counter{static_cast<std::uint16_t>(::getpid() * 7919u)};
        return counter.fetch_add(1);
    }

    // Each pass expires due requests first, and the nearest remaining deadline bounds the wait. A
    // wake repeats the pass, a readable socket (slot 1) is drained, and a failed wait pauses 10 ms
    // so the loop does not spin.
    void serve() {
        while (!closing_.load()) {
            std::uint32_t wait = expire_due();
            const int result = timed_wait_any({wake_, waitable::socket(socket_.get(), POLLIN)}, wait);
            if (result == 1) drain_socket();
            if (result == wait_failed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // Ends the requests whose time is up; returns the wait until the next one is due.
    std::uint32_t expire_due() {
        std::lock_guard guard(lock_);
        const std::uint32_t now = tick_count();
        // With nothing pending the wait is infinite until send sets wake_.
        std::uint32_t wait = infinite;
        for (auto it = pending_.begin(); it != pending_.end();) {
            const std::uint32_t elapsed = ticks_between(it->send_tick, now);
            // Example: timeout 1000, sent at tick 5000, now 5300 gives elapsed 300 and a wait of
            // 700; at tick 6000 the entry completes as timed out.
            if (elapsed >= it->timeout) {
                complete(*it, 0, ip_req_timed_out, nullptr, 0, 0);
                it = pending_.erase(it);
            } else {
                wait = std::min(wait, it->timeout - elapsed);
                ++it;
            }
        }
        return wait;
    }

    // Reads until the socket reports an error such as would-block, so one wake handles every
    // queued datagram.
    void drain_socket() {
        std::uint8_t datagram[2048];
        for (;;) {
            std::uint32_t from = 0;
            const int got = receive_from(socket_.get(), datagram, sizeof datagram, &from);
            if (got < 0) return;
            match(datagram, static_cast<std::size_t>(got));
        }
    }

    // An echo reply to one of our requests from its destination, or an ICMP error that
    // quotes one of our requests; anything else belongs to someone else.
    void match(const std::uint8_t* d, std::size_t length) {
        if (length < ip_header_min) return;
        // Raw sockets deliver the IPv4 header too; its low nibble counts 4-byte words, so 0x45
        // gives 20 bytes before the ICMP message.
        const std::size_t ihl = static_cast<std::size_t>(d[0] & 0x0F) * 4;
        if (ihl < ip_header_min || length < ihl + icmp_header) return;
        const std::uint32_t source = read_raw32(d + 12);
        const std::uint8_t ttl = d[8];
        const std::uint8_t* icmp = d + ihl;
        const std::uint8_t type = icmp[0];
        std::uint32_t status;
        std::uint16_t sequence;
        std::uint32_t destination;
        const std::uint8_t* payload = nullptr;
        std::size_t payload_size = 0;
        // Echo reply: it must carry our identifier, and its sender is the destination. Example: an
        // 84-byte datagram with a 20-byte header yields a 56-byte payload.
        if (type == 0) {
            if (read_be16(icmp + 4) != identifier_) return;
            sequence = read_be16(icmp + 6);
            destination = source;
            status = ip_success;
            payload = icmp + icmp_header;
            payload_size = length - ihl - icmp_header;
        } else if (type == 3 || type == 11 || type == 12 || type == 4) {
            // Error messages quote the offending IP header and at least 8 bytes after it. The
            // quote must be an ICMP echo request with our identifier, and its destination field
            // names the request.
            const std::uint8_t* quoted = icmp + icmp_header;
            const std::size_t quoted_length = length - ihl - icmp_header;
            if (quoted_length < ip_header_min) return;
            const std::size_t quoted_ihl = static_cast<std::size_t>(quoted[0] & 0x0F) * 4;
            if (quoted_ihl < ip_header_min || quoted_length < quoted_ihl + icmp_header || quoted[9] != 1) return;
            const std::uint8_t* quoted_icmp = quoted + quoted_ihl;
            if (quoted_icmp[0] != 8 || read_be16(quoted_icmp + 4) != identifier_) return;
            sequence = read_be16(quoted_icmp + 6);
            destination = read_raw32(quoted + 16);
            // Time exceeded code 0 is expiry in transit; any other code is reassembly expiry.
            status = type == 3    ? unreachable_status(icmp[1])
                     : type == 11 ? (icmp[1] == 0 ? ip_ttl_expired_transit : ip_ttl_expired_reassem)
                     : type == 12 ? ip_param_problem
                                  : ip_source_quench;
        } else {
            return;
        }
        // Only the lookup and completion hold the lock. An answer with no matching entry, such as
        // one arriving after expiry, is dropped.
        std::lock_guard guard(lock_);
        for (auto it = pending_.begin(); it != pending_.end(); ++it) {
            if (it->sequence != sequence || it->destination != destination) continue;
            complete(*it, source, status, payload, payload_size, ttl);
            pending_.erase(it);
            return;
        }
    }

    // Zeroes the whole caller buffer, copies any payload right after the reply struct, points
    // reply.data there and copies the struct to the start with memcpy.
    static void complete(const pending_request& r, std::uint32_t from, std::uint32_t status, const std::uint8_t* payload,
                         std::size_t payload_size, std::uint8_t ttl) {
        std::memset(r.buffer, 0, r.size);
        icmp_echo_reply reply{};
        reply.address = from;
        reply.status = status;
        reply.round_trip_time = ticks_between(r.send_tick, tick_count());
        // IcmpParseReplies returns this count: 0 for a timeout, 1 for any answer, errors included.
        reply.reserved = status == ip_req_timed_out ? 0 : 1;
        // IcmpSendEcho2 guarantees room is at least the request size plus 8, so an echo of the
        // request's own size fits whole; anything longer is cut to room.
        const std::size_t room = r.size - sizeof reply;
        reply.data_size = static_cast<std::uint16_t>(std::min(payload_size, room));
        reply.data = r.buffer + sizeof reply;
        reply.options.ttl = ttl;
        if (payload && reply.data_size) std::memcpy(r.buffer + sizeof reply, payload, reply.data_size);
        std::memcpy(r.buffer, &reply, sizeof reply);
        if (r.done) r.done->set();
    }

    socket_handle socket_;
    const std::uint16_t identifier_;
    std::uint16_t sequence_ = 0;
    std::mutex lock_;
    std::list<pending_request> pending_;
    event wake_{reset_mode::automatic};
    std::atomic<bool> closing_{false};
    std::thread service_;
};

// Open handles. A call holds its own reference, so a handle closed by another thread
// meanwhile stays alive until that call returns.
std::mutex handles_lock;
std::list<std::shared_ptr<icmp_file>> owners;

// Returns a copy of the owning pointer, keeping the handle alive for the whole call.
std::shared_ptr<icmp_file> find(icmp_handle handle) {
    std::lock_guard guard(handles_lock);
    for (auto& owner : owners)
        if (owner.get() == handle) return owner;
    return nullptr;
}

}  // namespace

std::uint32_t icmp_last_error() { return last_error; }
void set_icmp_last_error(std::uint32_t error) { last_error = error; }

icmp_handle IcmpCreateFile() {
    auto file = std::make_shared<icmp_file>();
    if (!file->usable()) {
        last_error = ip_general_failure;
        return invalid_icmp_handle;
    }
    std::lock_guard guard(handles_lock);
    owners.push_back(file);
    return file.get();
}

std::uint32_t IcmpSendEcho2(icmp_handle handle, event* reply_event, void* /*apc_routine*/, void* /*apc_context*/,
                            std::uint32_t destination, const void* request_data, std::uint16_t request_size,
                            const ip_option_information* options, void* reply_buffer, std::uint32_t reply_size,
                            std::uint32_t timeout_ms) {
    const auto file = find(handle);
    if (!file) {
        last_error = icmp_error_invalid_handle;
        return 0;
    }
    if (!reply_buffer || (request_size && !request_data)) {
        last_error = icmp_error_invalid_parameter;
        return 0;
    }
    // Example: a 32-byte request needs sizeof(icmp_echo_reply) + 40 bytes.
    if (reply_size < sizeof(icmp_echo_reply) + request_size + 8u) {
        last_error = icmp_error_insufficient_buffer;
        return 0;
    }
    auto* buffer = static_cast<std::uint8_t*>(reply_buffer);
    // With an event the call returns 0 and io_pending. The caller waits on reply_event, then reads
    // the still-valid buffer with IcmpParseReplies.
    if (reply_event) {
        if (!file->send(destination, request_data, request_size, options, buffer, reply_size, timeout_ms, reply_event))
            return 0;
        last_error = icmp_error_io_pending;
        return 0;
    }
    // Otherwise the call blocks on a local event until a reply, error or timeout completes the
    // request.
    event done(reset_mode::manual);
    if (!file->send(destination, request_data, request_size, options, buffer, reply_size, timeout_ms, &done)) return 0;
    wait_for(done, infinite);
    return IcmpParseReplies(reply_buffer, reply_size);
}

std::uint32_t IcmpParseReplies(void* reply_buffer, std::uint32_t reply_size) {
    if (!reply_buffer || reply_size < sizeof(icmp_echo_reply)) {
        last_error = icmp_error_invalid_parameter;
        return 0;
    }
    icmp_echo_reply reply;
    std::memcpy(&reply, reply_buffer, sizeof reply);
    // A count of 0 means a timeout, whose status becomes this thread's last error.
    if (reply.reserved == 0) last_error = reply.status;
    return reply.reserved;
}

int IcmpCloseHandle(icmp_handle handle) {
    std::shared_ptr<icmp_file> file;
    {
        std::lock_guard guard(handles_lock);
        for (auto it = owners.begin(); it != owners.end(); ++it)
            if (it->get() == handle) {
                // Moving the reference out lets the destructor, which joins the service thread,
                // run after handles_lock is released.
                file = std::move(*it);
                owners.erase(it);
                break;
            }
    }
    if (!file) {
        last_error = icmp_error_invalid_handle;
        return 0;
    }
    return 1;  // the service thread ends when the last user lets go
}

}  // namespace platform
