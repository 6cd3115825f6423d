#pragma once
// The stand-in's command line.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace kvnetdispat {

struct options {
    std::string device_dir = "/run/kvnetdispat";
    std::string group_name;  // empty: the socket's group is root
    gid_t group = 0;
    bool capture = true;
    std::string capture_device = "any";
};

// Null with `error` set when the arguments are not understood.
std::optional<options> parse_options(const std::vector<std::string>& arguments, std::string& error);

const char* usage_text();

}  // namespace kvnetdispat
