#pragma once
// Serves the device protocol on the SOCK_SEQPACKET socket <device dir>/KVNetDispat: one
// request message, one reply message. Each connection is one client of driver_state,
// released when the peer disconnects or dies. Runs inside the caller's poll loop.
#include <poll.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "kvnetdispat/core/driver_state.h"

namespace kvnetdispat {

class device_server {
public:
    // Creates the socket, root-owned with mode 0660 and the given group; throws
    // startup_error with a readable reason.
    device_server(driver_state& state, const std::string& device_dir, gid_t group);
    ~device_server();
    device_server(const device_server&) = delete;
    device_server& operator=(const device_server&) = delete;

    const std::string& socket_path() const { return path_; }

    // The descriptors to poll, appended to `fds`.
    void collect(std::vector<pollfd>& fds) const;
    // Serves whatever `fds` (as collected, possibly among others) shows ready.
    void dispatch(const std::vector<pollfd>& fds);

    std::size_t connection_count() const { return connections_.size(); }

private:
    struct connection {
        client_id client;
    };

    void accept_clients();
    // False when the connection is finished with.
    bool serve_one(int fd, connection& c);
    void drop(int fd);

    driver_state& state_;
    std::string path_;
    gid_t group_;
    int listener_ = -1;
    ino_t socket_inode_ = 0;
    std::map<int, connection> connections_;
    std::vector<std::uint8_t> request_;
    std::vector<std::uint8_t> reply_;
};

}  // namespace kvnetdispat
