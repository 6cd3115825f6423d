#include "control_library/core/file_ex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "control_library/core/io_exception.h"

namespace kvnet {
namespace {

struct open_rule {
    int flags;
    bool writer;
    bool truncate;
};

open_rule rule_for(int mode) {
    switch (mode) {
        case 1: return {O_RDWR | O_CREAT | O_EXCL, true, false};
        // Truncation waits until the sharing check passed: a file held by another
        // writer must not lose its contents to an open that then fails.
        case 2: return {O_RDWR | O_CREAT, true, true};
        case 3: return {O_RDONLY, false, false};
        default: return {O_RDWR, true, false};
    }
}

}  // namespace

file_ex::file_ex(const std::string& path, int mode) {
    const open_rule rule = rule_for(mode);
    const int fd = ::open(path.c_str(), rule.flags | O_CLOEXEC, 0644);
    int error = fd < 0 ? errno : 0;
    if (fd >= 0 && rule.writer && ::flock(fd, LOCK_EX | LOCK_NB) != 0)
        error = errno == EWOULDBLOCK ? EBUSY : errno;  // another writer holds the file
    if (error == 0 && rule.truncate && ::ftruncate(fd, 0) != 0) error = errno;
    if (error != 0) {
        if (fd >= 0) ::close(fd);
        throw file_exception("open file:" + path + " error ", static_cast<std::uint32_t>(error));
    }
    fd_ = fd;
}

file_ex::~file_ex() {
    if (fd_ >= 0) ::close(fd_);
}

void file_ex::write(const void* bytes, std::size_t length) {
    if (length == 0) return;
    errno = 0;  // a short write is not a system error; its code must not be a stale one
    const ssize_t written = ::write(fd_, bytes, length);
    if (written < 0) throw file_exception("write file error", static_cast<std::uint32_t>(errno));
    if (static_cast<std::size_t>(written) < length)
        throw file_exception("while write file,only part data write success", static_cast<std::uint32_t>(errno));
}

}  // namespace kvnet
