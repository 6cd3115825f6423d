#pragma once
// The entry points of the built-in system modules; each service that provides entry
// points adds them in builtin_modules_linux.cpp.
#include "platform/system_module.h"

namespace platform {

module_entries builtin_module_entries(const std::string& name);

}  // namespace platform
