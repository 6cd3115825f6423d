/*
 * Implements a device that the platform layer opens by name, which records every request and
 * answers from a replaceable script. Opening goes through the factory registered in the
 * constructor. The factory counts the open and either fails with the refusal error or returns a
 * session bound to this device. A session's io_control appends the request to requests_, answers
 * with the script or willing_reply, and trims the answer to the caller's capacity. lock_ guards
 * the request list, the script, the open count and the refusal error, so tests can read them while
 * driver threads send.
 */
#include "recording_device.h"

#include <cstring>

namespace test {

class recording_device::session final : public platform::device_session {
public:
    explicit session(recording_device& owner) : owner_(owner) {}
    std::uint32_t io_control(std::uint32_t code, std::span<const std::uint8_t> input, std::uint32_t capacity,
                             std::vector<std::uint8_t>& output) override {
        recorded_request request{code, {input.begin(), input.end()}, capacity};
        // The script is copied under the lock and called after the lock is released. This lets a
        // script call this device's locking members without deadlocking on the non-recursive
        // mutex, and a concurrent script() cannot swap it mid-call.
        std::function<scripted_reply(const recorded_request&)> reply;
        {
            std::lock_guard guard(owner_.lock_);
            owner_.requests_.push_back(request);
            reply = owner_.reply_;
        }
        scripted_reply answer = reply ? reply(request) : willing_reply(request);
        // Output beyond the capacity the caller offered is cut off, and the status is returned
        // unchanged.
        if (answer.output.size() > capacity) answer.output.resize(capacity);
        output = answer.output;
        return answer.status;
    }

private:
    recording_device& owner_;
};

recording_device::recording_device(std::string name) : name_(std::move(name)) {
    // The factory captures this, and each session keeps a reference to the device, so sessions
    // must be closed before the device is destroyed.
    platform::register_device(name_, [this](std::uint32_t& error) -> std::unique_ptr<platform::device_session> {
        std::lock_guard guard(lock_);
        // Refused opens are counted too; the tests of the Globals fallback rely on this.
        ++opens_;
        if (refuse_error_ != 0) {
            error = refuse_error_;
            return nullptr;
        }
        return std::make_unique<session>(*this);
    });
}

recording_device::~recording_device() { platform::unregister_device(name_); }

std::vector<recorded_request> recording_device::requests() const {
    std::lock_guard guard(lock_);
    return requests_;
}

std::size_t recording_device::count_of(std::uint32_t code) const {
    std::lock_guard guard(lock_);
    std::size_t n = 0;
    for (const auto& r : requests_) n += r.code == code;
    return n;
}

void recording_device::clear() {
    std::lock_guard guard(lock_);
    requests_.clear();
}

int recording_device::opens() const {
    std::lock_guard guard(lock_);
    return opens_;
}

void recording_device::script(std::function<scripted_reply(const recorded_request&)> reply) {
    std::lock_guard guard(lock_);
    reply_ = std::move(reply);
}

void recording_device::refuse_opens(std::uint32_t error) {
    std::lock_guard guard(lock_);
    refuse_error_ = error;
}

// Gives default answers for the codes the tests use. Any other code gets status 0 with empty
// output.
scripted_reply recording_device::willing_reply(const recorded_request& request) {
    switch (request.code) {
        case 0x12CCA4: return {0, hex("07000000")};  // create flow: id 7
        case 0x12CCC0:
        case 0x12CCC4:
        case 0x12CCC8:
        case 0x12CCCC:
        case 0x12CCD4:
        case 0x12CCD8: return {0, hex("00000000")};  // status 0
        case 0x12CCD0: return {0, hex("1122334455667700")};
        case 0x12CC60:
            // For this code the answer depends on the first input byte. A byte of 3 or less gets a
            // reply starting with 01, while a larger byte or an empty input gets eight zero bytes.
            if (!request.input.empty() && request.input[0] <= 3) return {0, hex("0100000000000000")};
            return {0, hex("0000000000000000")};
        default: return {};
    }
}


}  // namespace test
