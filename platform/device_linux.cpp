/*
 * Implements device handles on Unix sequenced-packet sockets, with an in-process path for tests.
 * create_device_file maps a device name to a relative path and uses the opener registered under
 * that path if there is one; otherwise it connects the socket in the device directory. Either way,
 * the result is stored in a global registry under a new handle. device_io_control and close_device
 * look up that entry under the registry lock, then call the device after releasing it, so a slow
 * request does not block other handles. Each failure stores its code in a per-thread variable that
 * last_error reads.
 */
#include "platform/device.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace platform {
namespace {

// Set by fail and set_last_error and read by last_error; kept per thread so concurrent callers
// each keep their own code.
thread_local std::uint32_t calling_thread_error = 0;

constexpr char device_prefix[] = "\\\\.\\";
// Large enough for a registration of tens of thousands of endpoints in one message; the
// system caps it at its own maximum.
constexpr int wanted_send_buffer = 4 << 20;

// One opened device, either a socket or a test session; io_control and close report failure
// through fail.
class open_device {
public:
    virtual ~open_device() = default;
    virtual bool io_control(std::uint32_t code, const void* input, std::uint32_t input_size, void* output,
                            std::uint32_t output_size, std::uint32_t& returned) = 0;
    virtual bool close() = 0;
};

// Records code as the thread's last error and returns false, so each failure path ends in one
// expression.
bool fail(std::uint32_t code) {
    calling_thread_error = code;
    return false;
}

class socket_device final : public open_device {
public:
    explicit socket_device(int fd) : fd_(fd) {}
    ~socket_device() override {
        if (fd_ >= 0) ::close(fd_);
    }

    bool io_control(std::uint32_t code, const void* input, std::uint32_t input_size, void* output,
                    std::uint32_t output_size, std::uint32_t& returned) override {
        // A request and its reply must not interleave with another thread's.
        std::lock_guard guard(lock_);
        // The request message is the control code and output capacity, then the input bytes; a
        // null input sends only the header.
        std::uint32_t head[2] = {code, output_size};
        iovec out_parts[2] = {{head, sizeof head}, {const_cast<void*>(input), input == nullptr ? 0 : input_size}};
        msghdr request{};
        request.msg_iov = out_parts;
        request.msg_iovlen = 2;
        if (::sendmsg(fd_, &request, MSG_NOSIGNAL) < 0) return fail(static_cast<std::uint32_t>(errno));

        std::uint32_t status = 0;
        // The reply is scattered into the status word and the caller's output, so anything beyond
        // output_size is cut off and MSG_TRUNC is set.
        iovec in_parts[2] = {{&status, sizeof status}, {output, output == nullptr ? 0 : output_size}};
        msghdr reply{};
        reply.msg_iov = in_parts;
        reply.msg_iovlen = 2;
        ssize_t got;
        do {
            got = ::recvmsg(fd_, &reply, 0);
        } while (got < 0 && errno == EINTR);
        if (got < 0) return fail(static_cast<std::uint32_t>(errno));
        if (got == 0) return fail(EPIPE);  // the device went away
        // A reply too long for the output buffer, or without a full status word, is rejected with
        // EPROTO.
        if ((reply.msg_flags & MSG_TRUNC) || got < static_cast<ssize_t>(sizeof status)) return fail(EPROTO);
        // A non-zero status is the device's own error code and becomes the last error.
        if (status != 0) return fail(status);
        // Example: a 28-byte reply gives 24 output bytes.
        returned = static_cast<std::uint32_t>(got - static_cast<ssize_t>(sizeof status));
        return true;
    }

    // Takes the lock so a running request finishes first; setting fd_ to -1 stops the destructor
    // from closing it again, even when close fails.
    bool close() override {
        std::lock_guard guard(lock_);
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) return fail(static_cast<std::uint32_t>(errno));
        return true;
    }

private:
    std::mutex lock_;
    int fd_;
};

// Wraps a test session behind the same interface; requests are serialized by a lock, and the reply
// is checked against the capacity the session was given.
class session_device final : public open_device {
public:
    explicit session_device(std::unique_ptr<device_session> session) : session_(std::move(session)) {}

    bool io_control(std::uint32_t code, const void* input, std::uint32_t input_size, void* output,
                    std::uint32_t output_size, std::uint32_t& returned) override {
        std::lock_guard guard(lock_);
        const auto* bytes = static_cast<const std::uint8_t*>(input);
        std::vector<std::uint8_t> reply;
        const std::uint32_t status =
            session_->io_control(code, {bytes, input == nullptr ? 0u : input_size}, output_size, reply);
        if (status != 0) return fail(status);
        // A session that returns more than output_size bytes, or any bytes when there is no output
        // buffer, is treated like a truncated socket reply.
        if (reply.size() > output_size || (output == nullptr && !reply.empty())) return fail(EPROTO);
        if (!reply.empty()) std::memcpy(output, reply.data(), reply.size());
        returned = static_cast<std::uint32_t>(reply.size());
        return true;
    }

    // Destroying the session is the close, so it cannot fail.
    bool close() override {
        std::lock_guard guard(lock_);
        session_.reset();
        return true;
    }

private:
    std::mutex lock_;
    std::unique_ptr<device_session> session_;
};

// in_process maps relative paths to test openers, and open maps handles to devices. Handles start
// at 0x100 and step by 4, which keeps them away from invalid_device_handle; the shared_ptr keeps a
// device alive through a request even if it is closed meanwhile.
struct registry {
    std::mutex lock;
    std::map<std::string, device_opener> in_process;
    std::map<device_handle, std::shared_ptr<open_device>> open;
    device_handle next = 0x100;
};

registry& devices() {
    static registry the_registry;
    return the_registry;
}

// Copies the shared pointer out so the registry lock is released before the request runs.
std::shared_ptr<open_device> find_open(device_handle handle) {
    auto& r = devices();
    std::lock_guard guard(r.lock);
    auto found = r.open.find(handle);
    return found == r.open.end() ? nullptr : found->second;
}

std::unique_ptr<open_device> connect_socket(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path plus its terminator must fit in sun_path; otherwise the open fails with
    // ENAMETOOLONG.
    if (path.size() >= sizeof address.sun_path) {
        fail(ENAMETOOLONG);
        return nullptr;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        fail(static_cast<std::uint32_t>(errno));
        return nullptr;
    }
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &wanted_send_buffer, sizeof wanted_send_buffer);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        fail(static_cast<std::uint32_t>(errno));
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<socket_device>(fd);
}

}  // namespace

std::string device_directory() {
    const char* overridden = std::getenv("TIDEGATE_DEVICE_DIR");
    // An empty override counts as unset.
    return overridden != nullptr && *overridden != '\0' ? overridden : "/run/kvnetdispat";
}

// Splits the part after the prefix at each backslash. Each part must be non-empty, not . or ..,
// and free of slash and NUL, so the path stays under the device directory. Example: the name with
// Globals\NAME after the prefix gives Globals/NAME, while a doubled or trailing backslash makes an
// empty part and so an empty result.
std::string device_relative_path(const std::string& device_name) {
    const std::string prefix = device_prefix;
    if (device_name.compare(0, prefix.size(), prefix) != 0) return {};
    std::string rest = device_name.substr(prefix.size());
    std::string path;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = rest.find('\\', start);
        const std::string part = rest.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // Every part must stay a plain name inside the directory.
        if (part.empty() || part == "." || part == ".." || part.find('/') != std::string::npos ||
            part.find('\0') != std::string::npos)
            return {};
        path += path.empty() ? part : "/" + part;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return path;
}

device_handle create_device_file(const std::string& device_name) {
    const std::string relative = device_relative_path(device_name);
    if (relative.empty()) {
        // A name that is not a device name fails with ENOENT.
        fail(ENOENT);
        return invalid_device_handle;
    }
    auto& r = devices();
    device_opener opener;
    {
        std::lock_guard guard(r.lock);
        auto found = r.in_process.find(relative);
        // The opener is copied out so it runs without the registry lock held.
        if (found != r.in_process.end()) opener = found->second;
    }
    std::unique_ptr<open_device> device;
    if (opener) {
        // Stays ENOENT when the opener refuses without setting error.
        std::uint32_t error = ENOENT;
        auto session = opener(error);
        if (!session) {
            fail(error);
            return invalid_device_handle;
        }
        device = std::make_unique<session_device>(std::move(session));
    } else {
        device = connect_socket(device_directory() + "/" + relative);
        if (!device) return invalid_device_handle;
    }
    // The handle is taken and registered under one lock, so each open gets a distinct handle.
    std::lock_guard guard(r.lock);
    const device_handle handle = r.next;
    r.next += 4;
    r.open.emplace(handle, std::move(device));
    return handle;
}

bool device_io_control(device_handle device, std::uint32_t control_code, const void* input,
                       std::uint32_t input_size, void* output, std::uint32_t output_size,
                       std::uint32_t& bytes_returned) {
    // Zeroed first so every failure leaves it at 0; an unknown handle fails with EBADF.
    bytes_returned = 0;
    auto open = find_open(device);
    if (!open) return fail(EBADF);
    return open->io_control(control_code, input, input_size, output, output_size, bytes_returned);
}

// Removes the handle first, so later calls with it fail with EBADF, then closes the device outside
// the registry lock; a request already running holds its own shared_ptr.
bool close_device(device_handle device) {
    std::shared_ptr<open_device> open;
    {
        auto& r = devices();
        std::lock_guard guard(r.lock);
        auto found = r.open.find(device);
        if (found == r.open.end()) return fail(EBADF);
        open = std::move(found->second);
        r.open.erase(found);
    }
    return open->close();
}

std::uint32_t last_error() { return calling_thread_error; }
void set_last_error(std::uint32_t code) { calling_thread_error = code; }

void register_device(const std::string& relative_path, device_opener opener) {
    auto& r = devices();
    std::lock_guard guard(r.lock);
    // Replaces any opener already registered under the path; devices already opened keep their
    // sessions.
    r.in_process[relative_path] = std::move(opener);
}

void unregister_device(const std::string& relative_path) {
    auto& r = devices();
    std::lock_guard guard(r.lock);
    r.in_process.erase(relative_path);
}

}  // namespace platform
