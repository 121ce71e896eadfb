#pragma once
// A read-write lock on which a waiting writer holds back new readers.
//
// glibc's std::shared_mutex lets readers in while a writer waits, so a steady
// stream of session creations could keep Retire (or SetNotifier) waiting for
// ever. Here a writer announces itself first; readers that arrive afterwards
// wait until it is done, readers already inside finish normally.
//
// Not recursive: a thread that holds the shared side must not take it again,
// because a writer may be queued between the two.

#include <condition_variable>
#include <mutex>

namespace kivo::session {

class WriterPreferringMutex {
 public:
  WriterPreferringMutex() = default;
  WriterPreferringMutex(const WriterPreferringMutex&) = delete;
  WriterPreferringMutex& operator=(const WriterPreferringMutex&) = delete;

  void lock() {
    std::unique_lock<std::mutex> lk(mu_);
    ++writers_waiting_;
    cv_.wait(lk, [&] { return !writer_active_ && readers_ == 0; });
    --writers_waiting_;
    writer_active_ = true;
  }

  bool try_lock() {
    std::lock_guard<std::mutex> lk(mu_);
    if (writer_active_ || readers_ != 0) return false;
    writer_active_ = true;
    return true;
  }

  void unlock() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      writer_active_ = false;
    }
    cv_.notify_all();
  }

  void lock_shared() {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return !writer_active_ && writers_waiting_ == 0; });
    ++readers_;
  }

  bool try_lock_shared() {
    std::lock_guard<std::mutex> lk(mu_);
    if (writer_active_ || writers_waiting_ != 0) return false;
    ++readers_;
    return true;
  }

  // Writers waiting for the lock (for diagnostics and tests).
  int WritersWaiting() const {
    std::lock_guard<std::mutex> lk(mu_);
    return writers_waiting_;
  }

  void unlock_shared() {
    bool last = false;
    {
      std::lock_guard<std::mutex> lk(mu_);
      last = --readers_ == 0;
    }
    if (last) cv_.notify_all();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int readers_ = 0;
  int writers_waiting_ = 0;
  bool writer_active_ = false;
};

}  // namespace kivo::session
