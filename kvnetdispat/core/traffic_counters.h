#pragma once
// Byte counts of the machine and of every process, per direction, running from the
// stand-in's start. A process keeps its counts after its sockets close, until a client
// drops them.
#include <array>
#include <cstdint>
#include <map>

namespace kvnetdispat {

class traffic_counters {
public:
    // Counts into the totals, and into the process's own counts when it is not 0.
    void count(std::uint32_t process_id, std::uint8_t direction, std::uint64_t bytes);

    std::uint64_t total(std::uint8_t direction) const { return totals_[direction & 1]; }
    std::uint64_t of_process(std::uint32_t process_id, std::uint8_t direction) const;
    bool knows(std::uint32_t process_id) const { return by_process_.count(process_id) != 0; }
    bool forget(std::uint32_t process_id) { return by_process_.erase(process_id) != 0; }

    const std::map<std::uint32_t, std::array<std::uint64_t, 2>>& processes() const { return by_process_; }

private:
    std::array<std::uint64_t, 2> totals_{};
    std::map<std::uint32_t, std::array<std::uint64_t, 2>> by_process_;
};

}  // namespace kvnetdispat
