/*
 * Serves the device protocol over a Unix sequenced-packet socket. The constructor creates the
 * socket file and restricts it, and collect and dispatch plug the listener and the connections
 * into the caller's poll loop. Each ready connection gets one request read and one reply sent: the
 * request is a u32 control code, a u32 output capacity and the record for driver_state::handle,
 * and the reply is the u32 status followed by the output. Every accepted connection owns one
 * driver_state client, which is opened at accept and closed when the connection is dropped or the
 * server is destroyed.
 */
#include "kvnetdispat/server/device_server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kvnetdispat/core/status_codes.h"
#include "kvnetdispat/server/peer_access.h"
#include "kvnetdispat/server/startup_error.h"

namespace kvnetdispat {
namespace {

constexpr char socket_name[] = "KVNetDispat";
// Messages longer than this, counting their 8-byte head, are not handled and get
// status_invalid_record.
constexpr std::size_t largest_request = 4u << 20;
// Replies are cut to this size whatever capacity a client names; list replies say how
// many entries exist, so a client still learns what it missed.
constexpr std::uint32_t largest_reply_output = 4u << 20;
// Forced as each connection's send buffer so that a status plus a reply of largest_reply_output
// bytes can be queued by the non-blocking send.
constexpr int reply_buffer = 8 << 20;
constexpr std::size_t most_clients = 64;

std::string describe(int error) { return std::strerror(error); }

sockaddr_un address_of(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must fit together with its terminating zero byte, which the copy below includes.
    if (path.size() >= sizeof address.sun_path) throw startup_error("device socket path too long: " + path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

// A socket file left behind by a stand-in that died can be replaced; a live one cannot.
void clear_stale_socket(const std::string& path, const sockaddr_un& address) {
    struct stat info{};
    if (::lstat(path.c_str(), &info) != 0) return;
    if (!S_ISSOCK(info.st_mode)) throw startup_error(path + " exists and is not a socket; not touching it");
    const int probe = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    // A successful connect means a process is listening on the file; a failed connect or a failed
    // probe socket marks the file as stale.
    const bool live = probe >= 0 && ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    if (probe >= 0) ::close(probe);
    if (live) throw startup_error("the device socket " + path + " is already in use by another kvnetdispat");
    if (::unlink(path.c_str()) != 0) throw startup_error("cannot remove the stale socket " + path + ": " + describe(errno));
}

}  // namespace

device_server::device_server(driver_state& state, const std::string& device_dir, gid_t group)
    : state_(state), path_(device_dir + "/" + socket_name), group_(group), request_(largest_request + 1) {
    if (::mkdir(device_dir.c_str(), 0755) != 0 && errno != EEXIST)
        throw startup_error("cannot create the device directory " + device_dir + ": " + describe(errno));
    const sockaddr_un address = address_of(path_);
    clear_stale_socket(path_, address);

    listener_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener_ < 0) throw startup_error("cannot create the device socket: " + describe(errno));
    // Created owner-only, then opened to the group once its owner and group are right,
    // so that nobody else can connect in between.
    const mode_t previous_mask = ::umask(0177);
    const int bound = ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    // errno is saved before umask runs again, so the reported reason is bind's.
    const int bind_error = errno;
    ::umask(previous_mask);
    if (bound != 0) {
        ::close(listener_);
        throw startup_error("cannot bind the device socket " + path_ + ": " + describe(bind_error));
    }
    struct stat info{};
    // The stat records the inode for the destructor; on any failure the half-made socket file is
    // removed.
    if (::chown(path_.c_str(), 0, group_) != 0 || ::chmod(path_.c_str(), 0660) != 0 ||
        ::stat(path_.c_str(), &info) != 0 || ::listen(listener_, 16) != 0) {
        const int error = errno;
        ::close(listener_);
        ::unlink(path_.c_str());
        throw startup_error("cannot prepare the device socket " + path_ + ": " + describe(error));
    }
    socket_inode_ = info.st_ino;
}

device_server::~device_server() {
    for (const auto& [fd, c] : connections_) {
        state_.close_client(c.client);
        ::close(fd);
    }
    ::close(listener_);
    // Only our own socket file goes; a successor may already have replaced it.
    struct stat info{};
    if (::lstat(path_.c_str(), &info) == 0 && info.st_ino == socket_inode_) ::unlink(path_.c_str());
}

void device_server::collect(std::vector<pollfd>& fds) const {
    fds.push_back({listener_, POLLIN, 0});
    for (const auto& [fd, c] : connections_) fds.push_back({fd, POLLIN, 0});
}

void device_server::dispatch(const std::vector<pollfd>& fds) {
    for (const pollfd& p : fds) {
        // fds also holds other owners' descriptors (stop signal, capture); they are skipped
        // because they are neither the listener nor a connection.
        if (p.revents == 0) continue;
        if (p.fd == listener_) {
            accept_clients();
            continue;
        }
        auto found = connections_.find(p.fd);
        if (found == connections_.end()) continue;
        if (!serve_one(p.fd, found->second)) drop(p.fd);
    }
}

void device_server::accept_clients() {
    for (;;) {
        // The listener is non-blocking, so this loop takes every waiting connection and ends when
        // accept4 fails.
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        const peer_identity peer = identify_peer(fd, group_);
        // Peers whose credentials cannot be read, who are neither root nor in the group, or who
        // arrive when most_clients are connected are closed without a client.
        if (!may_connect(peer) || connections_.size() >= most_clients) {
            ::close(fd);
            continue;
        }
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &reply_buffer, sizeof reply_buffer);
        // A uid 0 peer gets a root client.
        connections_[fd] = {state_.open_client(peer.uid == 0)};
    }
}

bool device_server::serve_one(int fd, connection& c) {
    // MSG_TRUNC makes recv report the message's full length even past the buffer, so an oversized
    // request is seen as got > largest_request.
    const ssize_t got = ::recv(fd, request_.data(), request_.size(), MSG_TRUNC | MSG_DONTWAIT);
    // EAGAIN and EINTR keep the connection for the next poll; any other error drops it.
    if (got < 0) return errno == EAGAIN || errno == EINTR;
    if (got == 0) return false;  // the client closed its handle or died
    std::uint32_t status = status_invalid_record;
    reply_.clear();
    // Example: a 20-byte message becomes code head[0], capacity head[1] and a 12-byte record; a
    // 6-byte one skips handle and gets status_invalid_record with no output.
    if (static_cast<std::size_t>(got) >= 2 * sizeof(std::uint32_t) && static_cast<std::size_t>(got) <= largest_request) {
        std::uint32_t head[2];
        std::memcpy(head, request_.data(), sizeof head);
        const std::uint32_t capacity = head[1] < largest_reply_output ? head[1] : largest_reply_output;
        status = state_.handle(c.client, head[0],
                               {request_.data() + sizeof head, static_cast<std::size_t>(got) - sizeof head}, capacity,
                               reply_);
    }
    // Status and output go out as one message, so one receive reads the whole reply.
    iovec parts[2] = {{&status, sizeof status}, {reply_.data(), reply_.size()}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    // A client that does not read its replies is not served further.
    return ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0;
}

void device_server::drop(int fd) {
    auto found = connections_.find(fd);
    // Dropping an unknown descriptor does nothing.
    if (found == connections_.end()) return;
    state_.close_client(found->second.client);
    ::close(fd);
    connections_.erase(found);
}

}  // namespace kvnetdispat
