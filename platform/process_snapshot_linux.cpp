/*
 * Lists running processes by walking the numeric entries of /proc. A process's name is the base
 * name of its exe link, with the kernel's " (deleted)" suffix removed. When the link cannot be
 * read, the first line of its comm file is used instead. Processes whose name comes back empty are
 * left out.
 */
#include "platform/process_snapshot.h"

#include <dirent.h>
#include <limits.h>
#include <unistd.h>

#include <fstream>
#include <memory>

namespace platform {
namespace {

// Lets unique_ptr close the directory on every return path.
struct directory_closer {
    void operator()(DIR* directory) const { ::closedir(directory); }
};

bool all_digits(const char* name) {
    // An empty name is not a process id.
    if (*name == '\0') return false;
    for (; *name; ++name)
        if (*name < '0' || *name > '9') return false;
    return true;
}

std::string executable_of(const std::string& pid) {
    char target[PATH_MAX];
    const ssize_t length = ::readlink(("/proc/" + pid + "/exe").c_str(), target, sizeof target - 1);
    if (length > 0) {
        std::string path(target, static_cast<std::size_t>(length));
        const std::string deleted = " (deleted)";
        if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
            path.resize(path.size() - deleted.size());
        // With no slash, rfind gives npos, and npos + 1 wraps to 0, keeping the whole path.
        return path.substr(path.rfind('/') + 1);
    }
    std::string short_name;
    // getline drops the trailing newline.
    std::getline(std::ifstream("/proc/" + pid + "/comm"), short_name);
    return short_name;
}

}  // namespace

bool snapshot_processes(std::vector<process_entry>& processes) {
    processes.clear();
    std::unique_ptr<DIR, directory_closer> proc(::opendir("/proc"));
    if (!proc) return false;
    while (const dirent* entry = ::readdir(proc.get())) {
        if (!all_digits(entry->d_name)) continue;
        std::string executable = executable_of(entry->d_name);
        if (executable.empty()) continue;  // ended while we looked
        // The name is all digits, so stoul reads it as the process id.
        processes.push_back({static_cast<std::uint32_t>(std::stoul(entry->d_name)), std::move(executable)});
    }
    return true;
}

}  // namespace platform
