/*
 * Checks the module loader. Unknown module names and unknown entry points yield null. A module
 * registered with install_module takes the place of a module of the same name, matched regardless
 * of case, and every load returns one shared handle. Its load count rises with each load_library
 * and falls with each free_library.
 */
#include <gtest/gtest.h>

#include "platform/system_module.h"

namespace {

// A function with a known result, registered as the installed module's entry named Answer.
int answer() { return 42; }

TEST(system_module, unknown_modules_and_entry_points_are_not_found) {
    EXPECT_EQ(platform::load_library("ws2_32_missing.dll"), nullptr);
    platform::module_handle module = platform::load_library("IPHLPAPI.DLL");
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(platform::get_proc_address(module, "NoSuchEntryPoint"), nullptr);
    platform::free_library(module);
}

TEST(system_module, installed_module_hides_builtin_and_loads_are_counted) {
    platform::install_module("icmp.dll", {{"Answer", reinterpret_cast<platform::entry_point>(&answer)}});
    platform::module_handle first = platform::load_library("icmp.dll");
    platform::module_handle second = platform::load_library("Icmp.dll");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    EXPECT_EQ(platform::module_load_count("icmp.dll"), 2u);

    auto call = platform::proc_as<int (*)()>(first, "Answer");
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(call(), 42);

    platform::free_library(first);
    EXPECT_EQ(platform::module_load_count("icmp.dll"), 1u);
    EXPECT_NE(platform::get_proc_address(second, "Answer"), nullptr) << "usable until the last load is freed";
    platform::free_library(second);
    EXPECT_EQ(platform::module_load_count("icmp.dll"), 0u);
    platform::remove_installed_module("icmp.dll");
}

}  // namespace
