#pragma once
#include <stdexcept>
#include <string>

namespace kvnetdispat {

// A reason the stand-in cannot start, worded for the person who started it.
class startup_error : public std::runtime_error {
public:
    explicit startup_error(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace kvnetdispat
