#include "lark/chat_lanes.h"

namespace kivo::lark {

LarkChatLanes::LarkChatLanes(size_t workers) {
  if (workers == 0) workers = 1;
  threads_.reserve(workers);
  for (size_t i = 0; i < workers; ++i) threads_.emplace_back([state = state_] { work(state); });
}

LarkChatLanes::~LarkChatLanes() {
  {
    std::lock_guard lk(state_->mu);
    state_->stopping = true;
    state_->lanes.clear();
    state_->ready.clear();
  }
  state_->cv.notify_all();
  for (auto& t : threads_) {
    // The state is shared with the workers, so one let go here still has it.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

void LarkChatLanes::addLocked(const std::string& key, std::function<void()> job) {
  auto [it, added] = state_->lanes.try_emplace(key);
  it->second.push_back(std::move(job));
  // A key with work already is taken up again by its worker when that ends.
  if (added) state_->ready.push_back(key);
}

void LarkChatLanes::Submit(const std::string& key, std::function<void()> job) {
  {
    std::lock_guard lk(state_->mu);
    if (state_->stopping) return;
    addLocked(key, std::move(job));
  }
  state_->cv.notify_one();
}

bool LarkChatLanes::SubmitIfBusy(const std::string& key, std::function<void()> job) {
  {
    std::lock_guard lk(state_->mu);
    if (state_->stopping || !state_->lanes.contains(key)) return false;
    addLocked(key, std::move(job));
  }
  state_->cv.notify_one();
  return true;
}

bool LarkChatLanes::Busy(const std::string& key) const {
  std::lock_guard lk(state_->mu);
  return state_->lanes.contains(key);
}

void LarkChatLanes::work(const std::shared_ptr<State>& state) {
  std::unique_lock lk(state->mu);
  for (;;) {
    state->cv.wait(lk, [&] { return state->stopping || !state->ready.empty(); });
    if (state->stopping) return;
    std::string key = std::move(state->ready.front());
    state->ready.pop_front();
    auto lane = state->lanes.find(key);
    if (lane == state->lanes.end() || lane->second.empty()) continue;
    std::function<void()> job = std::move(lane->second.front());
    lane->second.pop_front();
    lk.unlock();
    job();
    job = nullptr;  // what it holds goes before the lane is looked at again
    lk.lock();
    if (state->stopping) return;
    lane = state->lanes.find(key);
    if (lane == state->lanes.end()) continue;
    if (lane->second.empty()) {
      state->lanes.erase(lane);
    } else {
      // Other keys' work gets its turn before this key's next job.
      state->ready.push_back(key);
      state->cv.notify_one();
    }
  }
}

}  // namespace kivo::lark
