#pragma once
// Who may talk to the device: root, or a member of the socket's group.
#include <sys/types.h>

namespace kvnetdispat {

struct peer_identity {
    bool known = false;
    uid_t uid = 0;
    bool in_group = false;
};

// The connected peer's credentials as the kernel recorded them at connect time.
peer_identity identify_peer(int fd, gid_t socket_group);

inline bool may_connect(const peer_identity& peer) { return peer.known && (peer.uid == 0 || peer.in_group); }

}  // namespace kvnetdispat
