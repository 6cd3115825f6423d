#pragma once
// The library's named settings. Every value in effect is the default its first reader
// supplied; the store is written to "configure.ini" when it is destroyed and never read.
#include <map>
#include <string>

#include "control_library/core/mutex.h"

namespace kvnet {

class al_setting_impl {
public:
    al_setting_impl() = default;
    explicit al_setting_impl(std::string file_name) : file_name_(std::move(file_name)) {}
    virtual ~al_setting_impl();
    al_setting_impl(const al_setting_impl&) = delete;
    al_setting_impl& operator=(const al_setting_impl&) = delete;

    std::string get_string(const std::string& section, const std::string& key, const std::string& default_value);
    int get_int(const std::string& section, const std::string& key, int default_value);

    // The file image as it would be written now.
    std::string file_text();

private:
    std::string file_name_ = "configure.ini";
    std::map<std::string, std::map<std::string, std::string>> sections_;
    mutex lock_;
};

// Decimal conversion with leading white space and an optional sign, stopping at the
// first other character; 0 without digits, clamped to the int range.
int parse_decimal(const std::string& text);

// The process-wide store, created at the first read.
al_setting_impl& settings();

}  // namespace kvnet
