#pragma once
// A signal that is raised at most once and can be waited for.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kivo {

class OneShotSignal {
 public:
  // Raises the signal; later calls do nothing.
  void Close() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (closed_) return;
      closed_ = true;
    }
    cv_.notify_all();
  }
  bool Closed() const {
    std::lock_guard<std::mutex> lk(mu_);
    return closed_;
  }
  // True when the signal was raised within d.
  bool WaitFor(std::chrono::steady_clock::duration d) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, d, [&] { return closed_; });
  }
  void Wait() {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return closed_; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

}  // namespace kivo
