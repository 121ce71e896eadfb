#pragma once
// Work of a chat that may take long (the downloads of its attachments, and
// the messages of that chat that come after them), kept off the long
// connection's frame workers: the jobs of one key run one after another in
// the order they came, jobs of different keys side by side on a fixed number
// of threads of their own. Submitting never waits.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kivo::lark {

// How many chats' long work the router runs at once.
inline constexpr size_t kLarkChatLaneWorkers = 8;

class LarkChatLanes {
 public:
  explicit LarkChatLanes(size_t workers);
  // Jobs not yet started are dropped; running ones are waited for. A job may
  // end the owner of the lanes (its last reference): that worker is let go
  // and ends on its own once the job returns.
  ~LarkChatLanes();
  LarkChatLanes(const LarkChatLanes&) = delete;
  LarkChatLanes& operator=(const LarkChatLanes&) = delete;

  void Submit(const std::string& key, std::function<void()> job);
  // Queues the job behind the key's work while it has some (queued or
  // running) and returns true; returns false and keeps nothing otherwise.
  bool SubmitIfBusy(const std::string& key, std::function<void()> job);
  bool Busy(const std::string& key) const;

 private:
  struct State {
    mutable std::mutex mu;
    std::condition_variable cv;
    // A key is present while it has jobs queued or one running.
    std::map<std::string, std::deque<std::function<void()>>> lanes;
    std::deque<std::string> ready;  // keys with a queued job and none running
    bool stopping = false;
  };
  static void work(const std::shared_ptr<State>& state);
  void addLocked(const std::string& key, std::function<void()> job);

  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::vector<std::thread> threads_;
};

}  // namespace kivo::lark
