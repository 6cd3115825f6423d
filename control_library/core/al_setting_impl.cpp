/*
 * Keeps settings as section-to-key-to-value maps under a re-entrant lock. Reading a missing key
 * stores the caller's default and returns it, and the destructor writes every section to the file.
 */
#include "control_library/core/al_setting_impl.h"

#include <climits>
#include <cstdint>

#include "control_library/core/file_ex.h"
#include "control_library/core/io_exception.h"

namespace kvnet {

// A failed open or write throws `file_exception`, which is caught below; mode 2 truncates the file
// or creates it.
al_setting_impl::~al_setting_impl() {
    try {
        const std::string text = file_text();
        file_ex file(file_name_, 2);
        file.write(text.data(), text.size());
    } catch (const std::exception&) {
        // An unwritable location loses the file; unloading goes on.
    }
}

std::string al_setting_impl::get_string(const std::string& section, const std::string& key,
                                        const std::string& default_value) {
    scoped_lock hold(lock_);
    auto& keys = sections_[section];
    // `try_emplace` leaves an existing value alone, so a later reader's different default has no
    // effect.
    return keys.try_emplace(key, default_value).first->second;
}

int al_setting_impl::get_int(const std::string& section, const std::string& key, int default_value) {
    return parse_decimal(get_string(section, key, std::to_string(default_value)));
}

std::string al_setting_impl::file_text() {
    scoped_lock hold(lock_);
    std::string text;
    for (const auto& [section, keys] : sections_) {
        text += "[" + section + "]\r\n";
        for (const auto& [key, value] : keys) text += key + "=" + value + "\r\n";
        text += "\r\n";
    }
    return text;
}

int parse_decimal(const std::string& text) {
    std::size_t i = 0;
    auto is_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (i < text.size() && is_space(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    std::int64_t magnitude = 0;
    // The larger negative limit lets INT_MIN be reached; e.g. "-99999999999" clamps to 2147483648,
    // which negates to INT_MIN, and "abc" gives 0.
    const std::int64_t limit = negative ? -static_cast<std::int64_t>(INT_MIN) : INT_MAX;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        magnitude = magnitude * 10 + (text[i] - '0');
        if (magnitude > limit) magnitude = limit;
    }
    return static_cast<int>(negative ? -magnitude : magnitude);
}

al_setting_impl& settings() {
    static al_setting_impl store;
    return store;
}

}  // namespace kvnet
