#pragma once
// A log for failures that may repeat many times a second (a store that rejects
// every write): each kind of message is logged when it first appears, then at
// most once per interval with the count of repeats left out since.

#include <chrono>
#include <map>
#include <mutex>
#include <string>

namespace kivo::log {

class RepeatLimitedLog {
 public:
  // Kinds beyond maxKinds share one entry, so varying texts cannot grow the map.
  explicit RepeatLimitedLog(std::chrono::steady_clock::duration interval = std::chrono::minutes(1),
                            size_t maxKinds = 32);

  // Logs "<prefix><message>" unless a message of this kind was logged within
  // the interval; a line after such a pause says how many repeats it left out.
  void Report(const std::string& prefix, const std::string& message);

 private:
  struct Kind {
    std::chrono::steady_clock::time_point logged;
    long left_out = 0;
  };

  const std::chrono::steady_clock::duration interval_;
  const size_t maxKinds_;
  std::mutex mu_;
  std::map<std::string, Kind> kinds_;  // by message text
};

}  // namespace kivo::log
