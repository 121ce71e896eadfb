#pragma once
// A mutex and its scoped lock that Clang's thread-safety analysis knows as a
// capability: members marked KIVO_GUARDED_BY(mu) with a Mutex mu are checked
// to be touched only under a MutexLock of mu (scripts/run-tests.sh runs the
// analysis over src/). With other compilers they are a plain std::mutex and
// a lock guard.
//
// MutexLock may be unlocked and locked again within its scope, and is what a
// std::condition_variable_any waits with (Lock and Unlock under the names
// the wait calls), so a wait needs no std::unique_lock of the inner mutex.

#include <mutex>

#include "common/lock_annotations.h"
#include "common/request_free_lock.h"

namespace kivo {

// Marks a Mutex that no platform request may be made under
// (common/request_free_lock.h).
struct RequestFreeTag {};
inline constexpr RequestFreeTag kRequestFree{};

class KIVO_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  explicit Mutex(RequestFreeTag) : requestFree_(true) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() KIVO_ACQUIRE() {
    mu_.lock();
    note(1);
  }
  void Unlock() KIVO_RELEASE() {
    note(-1);
    mu_.unlock();
  }
  bool TryLock() KIVO_TRY_ACQUIRE(true) {
    if (!mu_.try_lock()) return false;
    note(1);
    return true;
  }

 private:
  void note(int delta) const {
    if constexpr (kLockChecks) {
      if (requestFree_) NoteRequestFreeLock(delta);
    }
  }
  std::mutex mu_;
  const bool requestFree_ = false;
};

class KIVO_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) KIVO_ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() KIVO_RELEASE() {
    if (held_) mu_.Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Lets go of the mutex before the end of the scope, and takes it again.
  void Unlock() KIVO_RELEASE() {
    mu_.Unlock();
    held_ = false;
  }
  void Lock() KIVO_ACQUIRE() {
    mu_.Lock();
    held_ = true;
  }
  // The names std::condition_variable_any calls while it waits.
  void unlock() KIVO_RELEASE() { Unlock(); }
  void lock() KIVO_ACQUIRE() { Lock(); }

 private:
  Mutex& mu_;
  bool held_ = true;
};

}  // namespace kivo
