#pragma once
// Which process holds each socket, by the socket's inode number. Answers come from a
// process-wide cache; /proc/<pid>/fd is scanned only when an inode is not known yet. An
// inode that no visible process holds is remembered as owned by 0, so that it does not
// cause a scan on every read.
#include <cstdint>
#include <span>

namespace platform {

// Fills `pids[i]` with the owner of `inodes[i]` (0 when unknown or for inode 0).
void socket_owner_pids(std::span<const std::uint64_t> inodes, std::span<std::uint32_t> pids);

// Number of /proc scans done so far, for tests and benchmarks.
std::uint64_t socket_owner_scan_count();

}  // namespace platform
