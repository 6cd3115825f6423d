#pragma once
// Reads packed records out of a request's input without ever reading past its end.
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

namespace kvnetdispat {

class record_reader {
public:
    explicit record_reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    template <typename Record>
    bool read(Record& record) {
        static_assert(std::is_trivially_copyable_v<Record>);
        if (bytes_.size() - offset_ < sizeof(Record)) return false;
        std::memcpy(&record, bytes_.data() + offset_, sizeof(Record));
        offset_ += sizeof(Record);
        return true;
    }

    std::size_t remaining() const { return bytes_.size() - offset_; }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t offset_ = 0;
};

// The whole input as exactly one record.
template <typename Record>
bool read_exact(std::span<const std::uint8_t> bytes, Record& record) {
    record_reader reader(bytes);
    return reader.read(record) && reader.remaining() == 0;
}

}  // namespace kvnetdispat
