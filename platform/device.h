#pragma once
// Device files and their I/O control requests. A device name "\\.\NAME" is the
// SOCK_SEQPACKET socket NAME in the device directory and "\\.\Globals\NAME" the socket
// Globals/NAME there. One request is one message (u32 control code, u32 output capacity,
// input bytes); one reply is one message (u32 status: 0 or a system error code, then at
// most `capacity` output bytes). Tests can register an in-process device under a name; it
// is found before any socket.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace platform {

using device_handle = std::intptr_t;
inline constexpr device_handle invalid_device_handle = -1;

// The device directory: $TIDEGATE_DEVICE_DIR when set (tests run side by side), else
// /run/kvnetdispat.
std::string device_directory();

// The socket path that a device name maps to, relative to the device directory; empty
// when the name is not a device name or names anything outside that directory.
std::string device_relative_path(const std::string& device_name);

// Opens a device for reading and writing; invalid_device_handle on failure, with the
// reason in last_error().
device_handle create_device_file(const std::string& device_name);

// One request. On success `bytes_returned` is the reply's output length; on failure it
// is 0 and last_error() holds the device's status or the transport's error.
bool device_io_control(device_handle device, std::uint32_t control_code, const void* input,
                       std::uint32_t input_size, void* output, std::uint32_t output_size,
                       std::uint32_t& bytes_returned);

bool close_device(device_handle device);

// The error code of the calling thread's last failed device call.
std::uint32_t last_error();
void set_last_error(std::uint32_t code);

// In-process devices for tests: every open of the registered name gets a session of its own.
class device_session {
public:
    virtual ~device_session() = default;
    // Returns the status; `output` must not grow beyond `output_capacity`.
    virtual std::uint32_t io_control(std::uint32_t control_code, std::span<const std::uint8_t> input,
                                     std::uint32_t output_capacity, std::vector<std::uint8_t>& output) = 0;
};

// Returns the new session, or null with `error` set to refuse the open.
using device_opener = std::function<std::unique_ptr<device_session>(std::uint32_t& error)>;

// `relative_path` as device_relative_path gives it, e.g. "KVNetDispat" or "Globals/KVNetDispat".
void register_device(const std::string& relative_path, device_opener opener);
void unregister_device(const std::string& relative_path);

}  // namespace platform
