#pragma once
// Which of the watched executables run now. Names compare after lower-casing the ASCII
// letters A to Z only.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kvnet {

std::string lower_ascii(std::string text);

class process_tracker {
public:
    // Starts a run: every watched name, lower-cased, marked as not seen.
    void rebuild(const std::vector<std::string>& watched_names);

    // The watched executables that run, name to process id, in name order. A later
    // process with the same name overwrites an earlier one; a failed snapshot yields none.
    std::map<std::string, std::uint32_t> scan();

private:
    static constexpr std::int64_t not_seen = -1;
    std::map<std::string, std::int64_t> seen_;
};

}  // namespace kvnet
