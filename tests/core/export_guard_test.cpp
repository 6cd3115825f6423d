/*
 * Checks that kvnet::guarded returns the wrapped call's result and turns any exception (a
 * std::logic_error, a thrown int or std::bad_alloc) into the given failure value.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "control_library/core/export_guard.h"

namespace {

TEST(export_guard, exceptions_become_the_failure_value) {
    EXPECT_EQ(kvnet::guarded(1, [] { return 0; }), 0);
    EXPECT_EQ(kvnet::guarded(1, []() -> int { throw std::logic_error("try to stop a unstart thread"); }), 1);
    EXPECT_EQ(kvnet::guarded(-1, []() -> int { throw 42; }), -1);
    EXPECT_EQ(kvnet::guarded<unsigned long long>(0, []() -> unsigned long long { throw std::bad_alloc(); }), 0u);
}

}  // namespace
