/*
 * Keeps, for each endpoint key, a count of registrations per owning process id, so an endpoint
 * registered several times survives until its last registration is removed. Lookups answer with
 * the lowest process id holding a key, and TCP lookups fall back from the exact connection to a
 * listener on the same local port.
 */
#include "kvnetdispat/core/endpoint_index.h"

namespace kvnetdispat {

endpoint_key key_of(const endpoint_item& item) {
    // UDP endpoints are local only, whatever the record's remote fields say.
    if (item.protocol == protocol_udp) return {item.protocol, item.local_port, 0, 0};
    return {item.protocol, item.local_port, item.remote_address, item.remote_port};
}

// operator[] creates the key's inner map and the process's count at zero on first use, so adding
// the same pair again only raises its count.
void endpoint_index::add(const endpoint_key& key, std::uint32_t process_id) { ++owners_[key][process_id]; }

void endpoint_index::remove(const endpoint_key& key, std::uint32_t process_id) {
    auto entry = owners_.find(key);
    if (entry == owners_.end()) return;
    auto owner = entry->second.find(process_id);
    if (owner == entry->second.end()) return;
    // The process is dropped only when its count reaches zero, and the key goes with its last
    // process; removing an unknown pair does nothing.
    if (--owner->second == 0) entry->second.erase(owner);
    if (entry->second.empty()) owners_.erase(entry);
}

std::uint32_t endpoint_index::owner_of(const endpoint_key& key) const {
    auto entry = owners_.find(key);
    // The inner map is ordered and remove never leaves it empty, so begin() is the lowest process
    // id registered for the key.
    return entry == owners_.end() ? 0 : entry->second.begin()->first;
}

std::uint32_t endpoint_index::tcp_owner(std::uint16_t local_port, std::uint32_t remote_address,
                                        std::uint16_t remote_port) const {
    const std::uint32_t owner = owner_of({protocol_tcp, local_port, remote_address, remote_port});
    // A connection accepted since the client's last report belongs to its listener.
    return owner != 0 ? owner : owner_of({protocol_tcp, local_port, 0, 0});
}

std::uint32_t endpoint_index::udp_owner(std::uint16_t local_port) const {
    return owner_of({protocol_udp, local_port, 0, 0});
}

std::vector<endpoint_item> endpoint_index::items() const {
    std::map<endpoint_key, std::uint32_t> ordered;
    // Copying into an ordered map sorts the unordered index by key, giving a stable listing order.
    for (const auto& [key, pids] : owners_) ordered.emplace(key, pids.begin()->first);
    std::vector<endpoint_item> result;
    result.reserve(ordered.size());
    for (const auto& [key, pid] : ordered)
        result.push_back({key.remote_address, key.local_port, key.remote_port, key.protocol, pid});
    return result;
}

void endpoint_index::owners(std::vector<std::uint32_t>& process_ids) const {
    // A process appears once per key it owns, so the same id can be appended several times; the
    // vector is appended to, not cleared.
    for (const auto& [key, pids] : owners_)
        for (const auto& [pid, count] : pids) process_ids.push_back(pid);
}

}  // namespace kvnetdispat
