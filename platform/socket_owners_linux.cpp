/*
 * Maps socket inodes to the pids that hold them through one process-wide map, guarded by a mutex.
 * socket_owner_pids answers hits from the map. If any requested nonzero inode is missing, it walks
 * every /proc/<pid>/fd link once and caches an answer for each missing inode, including 0 for
 * those no visible process holds. Each call bumps a read counter and stamps the entries it touches
 * with it. Once the map grows past 4096 entries plus twice the request size, entries left
 * unstamped for more than four reads are dropped.
 */
#include "platform/socket_owners.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

namespace platform {
namespace {

// last_used holds the read counter of the latest call that found or inserted this entry, and
// eviction compares against it.
struct owner_entry {
    std::uint32_t pid;
    std::uint64_t last_used;
};

struct owner_cache {
    std::mutex lock;
    std::unordered_map<std::uint64_t, owner_entry> by_inode;
    // reads goes up by one on every socket_owner_pids call and serves as the clock for eviction;
    // scans counts only the calls that walked /proc.
    std::uint64_t reads = 0;
    std::uint64_t scans = 0;
};

owner_cache& cache() {
    static owner_cache the_cache;
    return the_cache;
}

// An empty name returns false, so only directory names made wholly of digits (process directories)
// pass; "self" and the like are skipped.
bool all_digits(const char* text) {
    if (*text == '\0') return false;
    for (; *text; ++text)
        if (*text < '0' || *text > '9') return false;
    return true;
}

// Records the owner of every socket held by any visible process.
void scan_processes(std::unordered_map<std::uint64_t, std::uint32_t>& found) {
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return;
    std::string path;
    char link[64];
    while (dirent* process = ::readdir(proc)) {
        if (!all_digits(process->d_name)) continue;
        const auto pid = static_cast<std::uint32_t>(std::strtoul(process->d_name, nullptr, 10));
        path = std::string("/proc/") + process->d_name + "/fd";
        DIR* fds = ::opendir(path.c_str());
        if (fds == nullptr) continue;  // gone, or not ours to look at
        const int dir_fd = ::dirfd(fds);
        while (dirent* fd = ::readdir(fds)) {
            // Skips the "." and ".." entries of the fd directory.
            if (fd->d_name[0] == '.') continue;
            // readlinkat writes no terminator, so at most 63 bytes are read to leave room for the
            // one added below. A result of 8 or less, or -1 on error, cannot hold anything after
            // the "socket:[" prefix.
            const ssize_t length = ::readlinkat(dir_fd, fd->d_name, link, sizeof link - 1);
            if (length <= 8 || std::memcmp(link, "socket:[", 8) != 0) continue;
            link[length] = '\0';
            // strtoull stops at the closing ']', so "socket:[12345]" yields 12345.
            const std::uint64_t inode = std::strtoull(link + 8, nullptr, 10);
            // The first holder found wins; a process that inherited the socket comes later
            // only by chance of directory order, which is by pid.
            found.emplace(inode, pid);
        }
        ::closedir(fds);
    }
    ::closedir(proc);
}

}  // namespace

void socket_owner_pids(std::span<const std::uint64_t> inodes, std::span<std::uint32_t> pids) {
    auto& c = cache();
    std::lock_guard guard(c.lock);
    const std::uint64_t read = ++c.reads;
    bool unknown = false;
    for (std::size_t i = 0; i < inodes.size(); ++i) {
        // Every slot starts at 0 so that misses have a defined value; the second loop also treats
        // a nonzero slot as already answered. A cached owner of 0 counts as found, so it causes no
        // rescan.
        pids[i] = 0;
        if (inodes[i] == 0) continue;
        auto entry = c.by_inode.find(inodes[i]);
        if (entry == c.by_inode.end()) {
            unknown = true;
            continue;
        }
        entry->second.last_used = read;
        pids[i] = entry->second.pid;
    }
    // Only one scan happens per call, however many inodes were missing.
    if (unknown) {
        ++c.scans;
        std::unordered_map<std::uint64_t, std::uint32_t> found;
        scan_processes(found);
        for (std::size_t i = 0; i < inodes.size(); ++i) {
            if (inodes[i] == 0 || pids[i] != 0) continue;
            auto owner = found.find(inodes[i]);
            const std::uint32_t pid = owner == found.end() ? 0 : owner->second;
            // try_emplace leaves an existing entry alone and returns its pid, so a duplicate inode
            // later in the same request gets the answer stored for its first occurrence. Inodes
            // not found are stored with pid 0, so the next read does not scan for them again.
            pids[i] = c.by_inode.try_emplace(inodes[i], owner_entry{pid, read}).first->second.pid;
        }
    }
    // Sockets that have not appeared in the last few reads (of either table) are gone.
    if (c.by_inode.size() > 4096 + 2 * inodes.size()) {
        // Erases entries more than four reads old. At read 10, last_used 5 is erased (5+4<10),
        // while last_used 6 is kept.
        for (auto entry = c.by_inode.begin(); entry != c.by_inode.end();)
            entry = entry->second.last_used + 4 < read ? c.by_inode.erase(entry) : std::next(entry);
    }
}

std::uint64_t socket_owner_scan_count() {
    auto& c = cache();
    std::lock_guard guard(c.lock);
    return c.scans;
}

}  // namespace platform
