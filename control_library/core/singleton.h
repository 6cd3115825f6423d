#pragma once
// Process-wide objects: one instance of T, constructed at the first request (safe when
// two threads ask at once) and destroyed when the library unloads, in the reverse order
// of construction.
namespace kvnet {

template <typename T>
class singleton {
public:
    static T& instance() {
        static T the_instance;
        return the_instance;
    }

protected:
    singleton() = default;
    ~singleton() = default;
};

}  // namespace kvnet
