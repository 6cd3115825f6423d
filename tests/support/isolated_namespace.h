#pragma once
// Tests whose probes would reach a real address outside a namespace of their own run
// only where this holds.
#include <fstream>
#include <string>

namespace test {

// True when this network namespace has nothing but loopback, so a probe cannot leave it.
// (/sys/class/net shows the namespace that mounted sysfs; /proc/self/net shows our own.)
inline bool isolated_namespace() {
    std::ifstream devices("/proc/self/net/dev");
    std::string line;
    while (std::getline(devices, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        const auto name_start = line.find_first_not_of(' ');
        if (line.substr(name_start, colon - name_start) != "lo") return false;
    }
    return true;
}

}  // namespace test
