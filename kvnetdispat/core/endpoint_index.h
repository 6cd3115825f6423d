#pragma once
// Which process owns a local endpoint, over the registrations of every client. The same
// endpoint may be registered by several clients; it stays known until the last of them
// removes it.
#include <cstdint>
#include <functional>
#include <map>
#include <unordered_map>
#include <vector>

#include "kvnetdispat_protocol.h"

namespace kvnetdispat {

// Ports and the remote address as the connection tables hold them (network byte order).
struct endpoint_key {
    std::uint8_t protocol;
    std::uint16_t local_port;
    std::uint32_t remote_address;
    std::uint16_t remote_port;

    bool operator==(const endpoint_key&) const = default;
    auto operator<=>(const endpoint_key&) const = default;
};

endpoint_key key_of(const endpoint_item& item);

struct endpoint_key_hash {
    std::size_t operator()(const endpoint_key& k) const noexcept {
        const std::uint64_t packed = (std::uint64_t{k.protocol} << 48) ^ (std::uint64_t{k.local_port} << 32) ^
                                     (std::uint64_t{k.remote_port} << 16) ^ (std::uint64_t{k.remote_address} * 0x9E3779B1u);
        return std::hash<std::uint64_t>{}(packed);
    }
};

class endpoint_index {
public:
    void add(const endpoint_key& key, std::uint32_t process_id);
    void remove(const endpoint_key& key, std::uint32_t process_id);

    // TCP: the connection's own endpoint, else a listener on the local port. UDP: the
    // local port. 0 when no process is known.
    std::uint32_t tcp_owner(std::uint16_t local_port, std::uint32_t remote_address, std::uint16_t remote_port) const;
    std::uint32_t udp_owner(std::uint16_t local_port) const;

    // Every registered endpoint with its (lowest) owner.
    std::vector<endpoint_item> items() const;
    void owners(std::vector<std::uint32_t>& process_ids) const;
    std::size_t size() const { return owners_.size(); }

private:
    std::uint32_t owner_of(const endpoint_key& key) const;

    // Owner process id to the number of registrations naming it.
    std::unordered_map<endpoint_key, std::map<std::uint32_t, std::uint32_t>, endpoint_key_hash> owners_;
};

}  // namespace kvnetdispat
