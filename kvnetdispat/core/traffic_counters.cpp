/*
 * Accumulates byte counts for the machine and per process, indexing the direction by its low bit.
 */
#include "kvnetdispat/core/traffic_counters.h"

namespace kvnetdispat {

void traffic_counters::count(std::uint32_t process_id, std::uint8_t direction, std::uint64_t bytes) {
    totals_[direction & 1] += bytes;
    // Process 0 counts only into the totals.
    if (process_id != 0) by_process_[process_id][direction & 1] += bytes;
}

std::uint64_t traffic_counters::of_process(std::uint32_t process_id, std::uint8_t direction) const {
    auto found = by_process_.find(process_id);
    return found == by_process_.end() ? 0 : found->second[direction & 1];
}

}  // namespace kvnetdispat
