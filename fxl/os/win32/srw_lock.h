#pragma once
// A slim reader/writer lock that meets the standard Lockable and SharedLockable requirements,
// so std::unique_lock and std::shared_lock work with it. Not recursive, pointer-sized.

#include <windows.h>

namespace fxl::os::win32 {

class SrwLock {
public:
    SrwLock() noexcept = default;
    SrwLock(const SrwLock&) = delete;
    SrwLock& operator=(const SrwLock&) = delete;

    void lock() noexcept { ::AcquireSRWLockExclusive(&lock_); }
    bool try_lock() noexcept { return ::TryAcquireSRWLockExclusive(&lock_) != 0; }
    void unlock() noexcept { ::ReleaseSRWLockExclusive(&lock_); }

    void lock_shared() noexcept { ::AcquireSRWLockShared(&lock_); }
    bool try_lock_shared() noexcept { return ::TryAcquireSRWLockShared(&lock_) != 0; }
    void unlock_shared() noexcept { ::ReleaseSRWLockShared(&lock_); }

    SRWLOCK* native() noexcept { return &lock_; }

private:
    SRWLOCK lock_ = SRWLOCK_INIT;
};

} // namespace fxl::os::win32
