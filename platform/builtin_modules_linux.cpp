#include "platform/builtin_modules.h"

namespace platform {

module_entries builtin_module_entries(const std::string& name) {
    module_entries entries;
    if (name == "iphlpapi.dll") {
        // connection tables and ICMP echo functions are added here by their services
    }
    if (name == "icmp.dll") {
        // ICMP echo functions are added here by their service
    }
    return entries;
}

}  // namespace platform
