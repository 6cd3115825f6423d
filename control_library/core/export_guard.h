#pragma once
// Every export runs its body through `guarded`, so no exception crosses into the caller;
// an escaping exception yields the export's failure value.
#include <utility>

#define KVNET_EXPORT extern "C" __attribute__((visibility("default")))

namespace kvnet {

template <typename Result, typename Body>
Result guarded(Result failure_value, Body&& body) noexcept {
    try {
        return std::forward<Body>(body)();
    } catch (...) {
        return failure_value;
    }
}

}  // namespace kvnet
