#pragma once
// An in-process device that records every request and answers by a script.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/device.h"
#include "tests/support/hex_text.h"

namespace test {

struct recorded_request {
    std::uint32_t code;
    std::vector<std::uint8_t> input;
    std::uint32_t capacity;
};

struct scripted_reply {
    std::uint32_t status = 0;
    std::vector<std::uint8_t> output;
};

class recording_device {
public:
    // Registers under the relative name ("KVNetDispat" or "Globals/KVNetDispat").
    explicit recording_device(std::string name = "KVNetDispat");
    ~recording_device();

    std::vector<recorded_request> requests() const;
    std::size_t count_of(std::uint32_t code) const;
    void clear();
    int opens() const;

    // Answers one request; the default answers success with what a willing driver sends.
    void script(std::function<scripted_reply(const recorded_request&)> reply);
    void refuse_opens(std::uint32_t error);

    static scripted_reply willing_reply(const recorded_request& request);

private:
    class session;
    std::string name_;
    mutable std::mutex lock_;
    std::vector<recorded_request> requests_;
    std::function<scripted_reply(const recorded_request&)> reply_;
    int opens_ = 0;
    std::uint32_t refuse_error_ = 0;
};


}  // namespace test
