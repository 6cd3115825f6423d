#pragma once
// Assertion that stops the process with a readable text. The text is what the
// structured exception of code 0xE0008001 would carry; here it goes to standard error
// and the process aborts, so the crash handler records it.
#include <cstdint>
#include <string>

namespace kvnet {

inline constexpr std::uint32_t korvane_assert_code = 0xE0008001u;

std::string compose_assert_text(const char* expression, const char* detail, const char* file, int line);
[[noreturn]] void raise_assert_failure(const char* expression, const char* detail, const char* file, int line);

}  // namespace kvnet

#define korvane_assert(expression, detail) \
    ((expression) ? static_cast<void>(0) : ::kvnet::raise_assert_failure(#expression, detail, __FILE__, __LINE__))
