#pragma once
// A driver_state with helpers that send requests as hex images.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kvnetdispat/core/driver_state.h"
#include "tests/support/hex_text.h"

namespace test {


struct answer {
    std::uint32_t status;
    std::string output;  // hex
};

class state_fixture : public ::testing::Test {
protected:
    answer send(kvnetdispat::client_id client, std::uint32_t code, const std::string& input_hex,
                std::uint32_t capacity = 64) {
        std::vector<std::uint8_t> output;
        const auto input = hex(input_hex);
        const std::uint32_t status = state.handle(client, code, input, capacity, output);
        EXPECT_LE(output.size(), capacity);
        return {status, to_hex(output)};
    }

    // What a request could change, as text to compare before and after.
    std::string snapshot(kvnetdispat::client_id client) const;

    kvnetdispat::driver_state state;
    kvnetdispat::client_id root = state.open_client(true);
    kvnetdispat::client_id user = state.open_client(false);
};

}  // namespace test
