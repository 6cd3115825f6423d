/*
 * Resolves host names to IPv4 addresses with getaddrinfo and returns the machine's name from
 * gethostname.
 */
#include "platform/host_address.h"

#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

namespace platform {

bool resolve_ipv4(const std::string& name, std::uint32_t& address) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || !found) return false;
    // Takes the first result; sin_addr is already in network order.
    address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
    ::freeaddrinfo(found);
    return true;
}

std::string own_host_name() {
    char name[1024] = {};
    // The buffer is zeroed and its last byte never written, so the name stays terminated even if
    // truncated.
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

}  // namespace platform
