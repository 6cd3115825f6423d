/*
 * Checks that folder_of keeps a path up to and including its last separator, giving an empty
 * string when there is none, and that module_file_of maps an address in this binary to
 * program_file() and null to an empty string.
 */
#include <gtest/gtest.h>

#include "platform/module_path.h"

namespace {

TEST(module_path, folder_keeps_trailing_separator) {
    struct case_row {
        const char* path;
        const char* folder;
    };
    const case_row rows[] = {
        {"/opt/tidegate/kvnet_manager.so", "/opt/tidegate/"},
        {"/kvnet_manager.so", "/"},  // the root keeps its separator
        {"kvnet_manager.so", ""},
        {"", ""},
    };
    for (const auto& row : rows) EXPECT_EQ(platform::folder_of(row.path), row.folder) << row.path;
}

TEST(module_path, own_module_and_program_are_this_test_binary) {
    const std::string program = platform::program_file();
    ASSERT_FALSE(program.empty());
    EXPECT_EQ(platform::module_file_of(reinterpret_cast<const void*>(&platform::folder_of)), program);
    EXPECT_EQ(platform::module_file_of(nullptr), "");
}

}  // namespace
