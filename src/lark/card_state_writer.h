#pragma once
// The card-state file's writer: many changes, few writes. A change that a
// request must not go out without (a card about to be created or patched,
// recorded as pending) waits for a write that began after it, and every such
// change made meanwhile, of any session, goes into that one write. A change
// that may follow a little later (a request that succeeded leaves Pending, a
// card became the latest) is written within kDelay, together with whatever
// else changed by then, on the writer's own thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "common/error.h"
#include "common/lock_annotations.h"
#include "common/mutex.h"

namespace kivo::lark {

class CardStateWriter {
 public:
  using SystemTime = std::chrono::system_clock::time_point;
  static constexpr std::chrono::milliseconds kDelay{50};

  using WriteFile = std::function<Error(const std::string& path, const std::string& text)>;
  // encode: the state's text as it is at the call, pruned for the given
  // time (it takes the state's own lock); write: puts the text in the file
  // (by default atomically, with mode 0600).
  explicit CardStateWriter(std::function<std::string(SystemTime)> encode, WriteFile write = {});
  // Writes what is still due, then ends the thread.
  ~CardStateWriter();
  CardStateWriter(const CardStateWriter&) = delete;
  CardStateWriter& operator=(const CardStateWriter&) = delete;

  // Returns once the file at path holds every change made before the call
  // (a write that covered it failing is logged).
  void WriteNow(const std::string& path, SystemTime now);
  // The same within the delay (kDelay); returns at once.
  void WriteSoon(const std::string& path, SystemTime now);
  // Writes anything still due and returns once it is written.
  void Flush();
  // How long WriteSoon waits (kDelay unless set).
  void SetDelay(std::chrono::milliseconds d);

 private:
  // Waits until the changes up to request are written, writing them itself
  // when no write is under way. Expects mu_ held through lk.
  void coverLocked(MutexLock& lk, uint64_t request, const std::string& path, SystemTime now) KIVO_REQUIRES(mu_);
  void run();

  const std::function<std::string(SystemTime)> encode_;
  const WriteFile write_;
  Mutex mu_;
  std::condition_variable_any cv_;
  uint64_t requested_ KIVO_GUARDED_BY(mu_) = 0;  // changes announced, numbered
  uint64_t written_ KIVO_GUARDED_BY(mu_) = 0;    // the file holds every change up to this number
  bool writing_ KIVO_GUARDED_BY(mu_) = false;
  bool due_ KIVO_GUARDED_BY(mu_) = false;  // a later write is asked for
  std::chrono::steady_clock::time_point dueAt_ KIVO_GUARDED_BY(mu_){};
  std::chrono::milliseconds delay_ KIVO_GUARDED_BY(mu_) = kDelay;
  std::string path_ KIVO_GUARDED_BY(mu_);  // of the latest request
  SystemTime now_ KIVO_GUARDED_BY(mu_){};
  bool stopping_ KIVO_GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace kivo::lark
