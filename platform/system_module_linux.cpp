/*
 * Resolves module names without regard to case, to tables of entry points; a test-installed table
 * takes precedence over the built-in one. load_library returns the address of a reference-counted
 * loaded_module kept in a list, and get_proc_address and free_library find it again by comparing
 * pointers. All state is guarded by registry_lock. A loaded module keeps the entries it was loaded
 * with until its last load is freed, even if the installed tables change in between.
 */
#include "platform/system_module.h"

#include <algorithm>
#include <cctype>
#include <list>
#include <mutex>

#include "platform/builtin_modules.h"

namespace platform {
namespace {

struct loaded_module {
    std::string name;
    module_entries entries;
    // loads counts the unfreed load_library calls; the element is erased when it reaches 0.
    std::uint32_t loads = 0;
};

std::mutex registry_lock;
std::map<std::string, module_entries> installed;
// A list keeps every loaded module's address stable while it is in use.
std::list<loaded_module> loaded;

std::string canonical(std::string name) {
    // Module names compare without regard to case, as the system's loader does.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    return name;
}

// A linear search by address. A handle not in the list (null, or already freed) gives end(), so
// get_proc_address returns null and free_library does nothing.
std::list<loaded_module>::iterator find_loaded(module_handle module) {
    return std::find_if(loaded.begin(), loaded.end(), [&](const loaded_module& m) { return &m == module; });
}

}  // namespace

module_handle load_library(const std::string& requested) {
    const std::string name = canonical(requested);
    std::lock_guard guard(registry_lock);
    // A name that is already loaded is shared: the count goes up and the same handle comes back.
    // Installing or removing a module therefore has no effect on it until every load is freed.
    for (auto& m : loaded)
        if (m.name == name) {
            ++m.loads;
            return &m;
        }
    auto found = installed.find(name);
    module_entries entries = found != installed.end() ? found->second : builtin_module_entries(name);
    // Only an installed name or one of the two built-in names loads; any other name returns null
    // and adds nothing to the list.
    const bool known = found != installed.end() || name == "iphlpapi.dll" || name == "icmp.dll";
    if (!known) return nullptr;
    loaded.push_back({name, std::move(entries), 1});
    return &loaded.back();
}

entry_point get_proc_address(module_handle module, const std::string& entry_name) {
    std::lock_guard guard(registry_lock);
    auto m = find_loaded(module);
    if (m == loaded.end()) return nullptr;
    auto entry = m->entries.find(entry_name);
    return entry == m->entries.end() ? nullptr : entry->second;
}

void free_library(module_handle module) {
    std::lock_guard guard(registry_lock);
    auto m = find_loaded(module);
    if (m != loaded.end() && --m->loads == 0) loaded.erase(m);
}

void install_module(const std::string& name, module_entries entries) {
    std::lock_guard guard(registry_lock);
    installed[canonical(name)] = std::move(entries);
}

void remove_installed_module(const std::string& name) {
    std::lock_guard guard(registry_lock);
    installed.erase(canonical(name));
}

std::uint32_t module_load_count(const std::string& name) {
    std::lock_guard guard(registry_lock);
    for (const auto& m : loaded)
        if (m.name == canonical(name)) return m.loads;
    return 0;
}

}  // namespace platform
