// Load and unload work of kvnet_manager.so.
#include <sys/stat.h>

#include <string>

#include "platform/module_path.h"

namespace kvnet {
namespace {

void mark() {}

// The system socket layer needs starting and stopping on the platform this library was
// first written for; sockets need no such step here, so these are the places it would go.
void start_socket_layer() {}
void stop_socket_layer() {}

__attribute__((constructor)) void on_library_load() {
    const std::string folder = platform::folder_of(platform::module_file_of(reinterpret_cast<const void*>(&mark)));
    const std::string log_folder = folder + "log";
    struct stat info{};
    if (::stat(log_folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        ::mkdir(log_folder.c_str(), 0755);  // a failure leaves the library usable
    start_socket_layer();
}

// Runs before the process-wide objects are destroyed, which the loader does last.
__attribute__((destructor)) void on_library_unload() { stop_socket_layer(); }

}  // namespace
}  // namespace kvnet
