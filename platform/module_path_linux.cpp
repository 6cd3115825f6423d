#include "module_path.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

namespace platform {

std::string module_file_of(const void* address) {
    Dl_info info{};
    if (::dladdr(address, &info) == 0 || info.dli_fname == nullptr) return {};
    // The loader records the name it was given, which may be relative to a directory
    // the process has since left; the resolved name is what the file really is.
    char resolved[PATH_MAX];
    if (::realpath(info.dli_fname, resolved) != nullptr) return resolved;
    return info.dli_fname;
}

std::string program_file() {
    char buffer[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length <= 0) return {};
    return std::string(buffer, static_cast<std::size_t>(length));
}

std::string folder_of(const std::string& file_path) {
    const auto last = file_path.rfind(path_separator);
    if (last == std::string::npos) return {};
    return file_path.substr(0, last + 1);
}

}  // namespace platform
