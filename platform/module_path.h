#pragma once
// Where the running code lives on disk.
#include <string>

namespace platform {

inline constexpr char path_separator = '/';

// Full path of the loaded module (shared library or program) that contains `address`;
// empty when it cannot be found.
std::string module_file_of(const void* address);

// Full path of the running program; empty when it cannot be found.
std::string program_file();

// The folder of a file path, cut after the last separator so that it keeps its trailing
// separator; empty when the path holds no separator.
std::string folder_of(const std::string& file_path);

}  // namespace platform
