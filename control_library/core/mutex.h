#pragma once
// Re-entrant lock: a thread that holds it may enter again and must leave as often.
#include <mutex>

namespace kvnet {

class mutex {
public:
    mutex() = default;
    virtual ~mutex() = default;
    mutex(const mutex&) = delete;
    mutex& operator=(const mutex&) = delete;

    void enter() { lock_.lock(); }
    void leave() { lock_.unlock(); }
    bool try_enter() { return lock_.try_lock(); }

private:
    std::recursive_mutex lock_;
};

// Holds a mutex for its own lifetime, so the lock is left when an error propagates.
class scoped_lock {
public:
    explicit scoped_lock(mutex& m) : m_(m) { m_.enter(); }
    ~scoped_lock() { m_.leave(); }
    scoped_lock(const scoped_lock&) = delete;
    scoped_lock& operator=(const scoped_lock&) = delete;

private:
    mutex& m_;
};

}  // namespace kvnet
