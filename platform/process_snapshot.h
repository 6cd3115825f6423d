#pragma once
// A snapshot of the running processes with their executable file names.
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

struct process_entry {
    std::uint32_t process_id;
    // The base name of the executable file. The kernel's short name is cut to 15
    // characters, so it serves only when the executable cannot be read.
    std::string executable;
};

// False when the process list cannot be read.
bool snapshot_processes(std::vector<process_entry>& processes);

}  // namespace platform
