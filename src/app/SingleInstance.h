// The machine-wide "already running" lock. Linux: an abstract-namespace Unix socket bound
// under the lock's name; Windows: a named mutex of that name. Any user's process on the
// machine sees it, and the system drops it when the holder dies, however it dies.
#pragma once

#include <cstdint>
#include <string>

namespace velmora {

inline constexpr const char* kInstanceLockName = "Global\\{QUORLANDE}";

class SingleInstanceLock {
public:
    explicit SingleInstanceLock(const std::string& name = kInstanceLockName);
    ~SingleInstanceLock();
    SingleInstanceLock(const SingleInstanceLock&) = delete;
    SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

    // Lets go of the name (for a process that hands over to a new copy of itself), and takes
    // it again; acquire() is false when another process got it meanwhile.
    void release();
    bool acquire();

    // Another process (of any user) holds the name.
    bool alreadyExists() const { return alreadyExists_; }
    bool held() const { return handle_ != -1; }

private:
    std::string name_;
    intptr_t handle_ = -1;  // the bound socket (Linux) or the mutex (Windows)
    bool alreadyExists_ = false;
};

} // namespace velmora
