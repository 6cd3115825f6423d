#pragma once
// System libraries that the product loads at run time and binds by entry-point name
// ("iphlpapi.dll", "icmp.dll"). They are built into this layer, so the lookup and its
// fallbacks ("no such module", "no such entry point") stay real. Tests may install a
// module under a name; it hides the built-in one until removed.
#include <cstdint>
#include <map>
#include <string>

namespace platform {

using entry_point = void (*)();
using module_handle = const void*;  // null: the module could not be loaded

module_handle load_library(const std::string& name);
// Null when the module lacks the entry point.
entry_point get_proc_address(module_handle module, const std::string& entry_name);
// Balances one load_library; a module stays usable until its last load is freed.
void free_library(module_handle module);

template <typename Function>
Function proc_as(module_handle module, const std::string& entry_name) {
    return reinterpret_cast<Function>(get_proc_address(module, entry_name));
}

using module_entries = std::map<std::string, entry_point>;

void install_module(const std::string& name, module_entries entries);
void remove_installed_module(const std::string& name);
// Number of loads of the module under this name not yet freed.
std::uint32_t module_load_count(const std::string& name);

}  // namespace platform
