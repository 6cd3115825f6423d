/*
 * Exception types for input and output failures. `file_exception` keeps the system error code and
 * builds its text once, at construction, so `what` returns stable storage.
 */
#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>

namespace kvnet {

class io_exception : public std::runtime_error {
public:
    explicit io_exception(const std::string& message) : std::runtime_error(message) {}
};

// Reports its message followed by ", error code: " and the system error code.
class file_exception : public io_exception {
public:
    // E.g. message "write file error" with code 28 gives "write file error, error code: 28".
    file_exception(const std::string& message, std::uint32_t error_code)
        : io_exception(message), error_code_(error_code),
          text_(message + ", error code: " + std::to_string(error_code)) {}

    std::uint32_t error_code() const { return error_code_; }
    const char* what() const noexcept override { return text_.c_str(); }

private:
    std::uint32_t error_code_;
    std::string text_;
};

}  // namespace kvnet
