#pragma once
// A file opened at construction and closed at destruction. Open modes:
//   1: read and write, others may read, create new (fails if the file exists)
//   2: read and write, others may read, create always (truncate or create)
//   3: read only, others may read and write, open existing
//   any other: read and write, others may read, open existing
// Sharing is kept with advisory locks: an opener with write access excludes every other
// opener with write access, in this process or another, until it closes.
#include <cstddef>
#include <cstdint>
#include <string>

namespace kvnet {

class file_ex {
public:
    file_ex(const std::string& path, int mode);
    virtual ~file_ex();
    file_ex(const file_ex&) = delete;
    file_ex& operator=(const file_ex&) = delete;

    // Writes all bytes in one system write; throws file_exception on failure or a short write.
    void write(const void* bytes, std::size_t length);

    int native_handle() const { return fd_; }

private:
    int fd_ = -1;
};

}  // namespace kvnet
