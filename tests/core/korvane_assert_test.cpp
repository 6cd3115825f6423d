/*
 * Checks how korvane_assert composes its text, that a true expression is evaluated exactly once
 * and lets execution go on, and that a false one prints the code and text and then aborts.
 */
#include <gtest/gtest.h>

#include "control_library/core/korvane_assert.h"

namespace {

TEST(korvane_assert, composes_expression_detail_file_and_line) {
    EXPECT_EQ(kvnet::compose_assert_text("length <= 48", "korvane_assert", "bandwidth_shaping/ping_thread", 71),
              "length <= 48 not true, detail: korvane_assert file: bandwidth_shaping/ping_thread line: 71");
}

TEST(korvane_assert, true_expression_continues) {
    int evaluated = 0;
    korvane_assert(++evaluated == 1, "korvane_assert");
    EXPECT_EQ(evaluated, 1);
}

TEST(korvane_assert_death, false_expression_reports_code_and_text_then_aborts) {
    // The threadsafe style runs the death test in a freshly executed copy of the test binary.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const int length = 49;
    EXPECT_DEATH(korvane_assert(length <= 48, "korvane_assert"),
                 "exception 0xE0008001: length <= 48 not true, detail: korvane_assert file: .*korvane_assert_test.cpp "
                 "line: [0-9]+");
}

}  // namespace
