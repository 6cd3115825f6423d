/*
 * Tracks watched executable names across scans. rebuild fills a map of lower-cased names, all
 * marked not seen. Each scan marks the names found in a process snapshot, reports them and resets
 * them.
 */
#include "control_library/driver_channel/process_tracker.h"

#include "platform/process_snapshot.h"

namespace kvnet {

std::string lower_ascii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

void process_tracker::rebuild(const std::vector<std::string>& watched_names) {
    seen_.clear();
    for (const auto& name : watched_names) seen_[lower_ascii(name)] = not_seen;
}

std::map<std::string, std::uint32_t> process_tracker::scan() {
    std::map<std::string, std::uint32_t> running;
    std::vector<platform::process_entry> processes;
    if (!platform::snapshot_processes(processes)) return running;
    for (const auto& process : processes) {
        auto watched = seen_.find(lower_ascii(process.executable));
        if (watched != seen_.end()) watched->second = process.process_id;
    }
    for (auto& [name, id] : seen_) {
        if (id == not_seen) continue;
        running[name] = static_cast<std::uint32_t>(id);
        // Resetting here makes each scan report only the processes found in its own snapshot.
        id = not_seen;
    }
    return running;
}

}  // namespace kvnet
