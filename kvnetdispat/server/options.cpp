/*
 * Turns the command-line arguments into an options record that starts from its defaults. The first
 * argument that is not understood stops parsing and leaves a message in error, and usage_text
 * describes the accepted forms.
 */
#include "kvnetdispat/server/options.h"

#include <grp.h>

namespace kvnetdispat {

const char* usage_text() {
    return "usage: kvnetdispat [--device-dir DIR] [--group GROUP] [--no-capture] [--capture-device DEVICE]\n"
           "  Serves the KVNetDispat device on DIR/KVNetDispat (default /run/kvnetdispat) in the foreground.\n"
           "  --group GROUP  members of GROUP may use the device besides root (socket mode 0660)\n"
           "  --no-capture   count only injected traffic (no packet capture)\n"
           "  --capture-device DEVICE  capture on DEVICE instead of \"any\" (it must give cooked frames)\n"
           "  Stops on SIGTERM or SIGINT.\n";
}

std::optional<options> parse_options(const std::vector<std::string>& arguments, std::string& error) {
    options result;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& a = arguments[i];
        // Options that take a value need a following argument; without one they fall through to
        // the error, e.g. a lone "--group" gives "unknown or incomplete argument: --group".
        const bool has_value = i + 1 < arguments.size();
        if (a == "--device-dir" && has_value) {
            result.device_dir = arguments[++i];
            if (result.device_dir.empty()) {
                error = "--device-dir needs a directory";
                return std::nullopt;
            }
        } else if (a == "--group" && has_value) {
            result.group_name = arguments[++i];
            // The group is resolved while parsing, so an unknown name fails here; when an option
            // is repeated, the last value wins.
            group* found = ::getgrnam(result.group_name.c_str());
            if (found == nullptr) {
                error = "unknown group: " + result.group_name;
                return std::nullopt;
            }
            result.group = found->gr_gid;
        } else if (a == "--capture-device" && has_value && !arguments[i + 1].empty()) {
            result.capture_device = arguments[++i];
        } else if (a == "--no-capture") {
            result.capture = false;
        } else {
            error = "unknown or incomplete argument: " + a;
            return std::nullopt;
        }
    }
    return result;
}

}  // namespace kvnetdispat
