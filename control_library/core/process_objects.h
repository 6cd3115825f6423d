#pragma once
// The process-wide objects of the library. The settings store and the driver channel
// and route search objects are created by a one-time test of their own; the management
// thread object is created under the process-wide mutex, which exists from load time.
#include <atomic>

#include "control_library/core/mutex.h"

namespace kvnet {

mutex& process_mutex();

// Test the published pointer; if unset, enter the process-wide mutex, test again,
// construct and publish. The instance is destroyed at unload in reverse creation order.
template <typename T>
T& mutex_guarded_instance() {
    static std::atomic<T*> published{nullptr};
    T* instance = published.load(std::memory_order_acquire);
    if (instance == nullptr) {
        scoped_lock hold(process_mutex());
        instance = published.load(std::memory_order_relaxed);
        if (instance == nullptr) {
            static T the_instance;
            instance = &the_instance;
            published.store(instance, std::memory_order_release);
        }
    }
    return *instance;
}

}  // namespace kvnet
