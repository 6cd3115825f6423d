/*
 * Builds the assertion text, writes it to standard error behind the code in hexadecimal, and ends
 * the process.
 */
#include "control_library/core/korvane_assert.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace kvnet {

std::string compose_assert_text(const char* expression, const char* detail, const char* file, int line) {
    return std::string(expression) + " not true, detail: " + detail + " file: " + file + " line: " + std::to_string(line);
}

void raise_assert_failure(const char* expression, const char* detail, const char* file, int line) {
    const std::string text = compose_assert_text(expression, detail, file, line);
    char code[64];
    // The code prints as eight upper-case hex digits, so 64 bytes hold the prefix.
    std::snprintf(code, sizeof code, "exception 0x%08X: ", static_cast<unsigned>(korvane_assert_code));
    const std::string report = std::string(code) + text + "\n";
    // One write, so that the report is not interleaved with other threads' output.
    [[maybe_unused]] auto written = ::write(STDERR_FILENO, report.data(), report.size());
    // abort raises SIGABRT, so no destructors or exit handlers run.
    std::abort();
}

}  // namespace kvnet
