/*
 * Checks that mutex_guarded_instance and singleton::instance each build their object only once
 * when eight threads ask at the same moment, and that every thread gets the same address.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "control_library/core/process_objects.h"
#include "control_library/core/singleton.h"

namespace {

std::atomic<int> guarded_constructions{0};
std::atomic<int> singleton_constructions{0};

struct slow_object {
    slow_object() {
        ++guarded_constructions;
        // The 20 ms pause widens the window in which other threads arrive before construction
        // ends.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
};

struct slow_singleton : kvnet::singleton<slow_singleton> {
    slow_singleton() {
        ++singleton_constructions;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
};

template <typename Accessor>
void ask_from_threads(Accessor accessor, std::vector<const void*>& seen) {
    std::vector<std::thread> askers;
    seen.assign(8, nullptr);
    // Each thread writes only its own slot of seen, and all joins finish before seen is read.
    for (int i = 0; i < 8; ++i) askers.emplace_back([&, i] { seen[i] = &accessor(); });
    for (auto& t : askers) t.join();
}

TEST(process_objects, concurrent_first_requests_construct_once) {
    std::vector<const void*> seen;
    ask_from_threads([]() -> slow_object& { return kvnet::mutex_guarded_instance<slow_object>(); }, seen);
    EXPECT_EQ(guarded_constructions.load(), 1);
    for (auto* p : seen) EXPECT_EQ(p, seen.front());

    ask_from_threads([]() -> slow_singleton& { return slow_singleton::instance(); }, seen);
    EXPECT_EQ(singleton_constructions.load(), 1);
    for (auto* p : seen) EXPECT_EQ(p, seen.front());
}

}  // namespace
