/*
 * Reads a connected Unix socket peer's credentials from the kernel and marks the peer as in the
 * socket's group by its primary group or, failing that, by its supplementary groups.
 */
#include "kvnetdispat/server/peer_access.h"

#include <sys/socket.h>

#include <cerrno>

#include <vector>

namespace kvnetdispat {

peer_identity identify_peer(int fd, gid_t socket_group) {
    peer_identity peer;
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials)
        return peer;
    peer.known = true;
    peer.uid = credentials.uid;
    peer.in_group = credentials.gid == socket_group;
    if (!peer.in_group) {
        // Supplementary groups count as much as the primary one.
        std::vector<gid_t> groups(64);
        socklen_t size = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        int result = ::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size);
        // If 64 slots are too few, the kernel fails with ERANGE and sets size to the length
        // needed; the list is resized and read again.
        if (result != 0 && errno == ERANGE) {
            groups.resize(size / sizeof(gid_t));
            result = ::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size);
        }
        // Without the list, only the primary group counts.
        groups.resize(result == 0 ? size / sizeof(gid_t) : 0);
        for (gid_t g : groups) peer.in_group = peer.in_group || g == socket_group;
    }
    return peer;
}

}  // namespace kvnetdispat
