#pragma once
// The settings store keeps the first value asked for and is never written from outside,
// so a test fixes a setting by being its first reader. Under ctest every test runs in a
// process of its own; run by hand with several tests in one process, a test whose
// setting was fixed differently before skips.
#include <gtest/gtest.h>

#include <string>

#include "control_library/core/al_setting_impl.h"

#define PRESET_SETTING(section, key, value)                                                              \
    do {                                                                                                 \
        if (kvnet::settings().get_string(section, key, value) != std::string(value))                     \
            GTEST_SKIP() << "setting " << section << "/" << key << " was fixed earlier in this process"; \
    } while (0)
