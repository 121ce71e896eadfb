#include "cards/auto_refresh.h"

#include <utility>

#include "common/strings.h"

namespace kivo::cards {

namespace {

constexpr std::chrono::nanoseconds kFallbackAutoRefreshDelay = std::chrono::seconds(5);

}  // namespace

std::chrono::nanoseconds AutoRefreshDelay(std::chrono::nanoseconds interval) {
  return interval > std::chrono::nanoseconds::zero() ? interval : kFallbackAutoRefreshDelay;
}

AutoRefresh::~AutoRefresh() {
  closeLoop();
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void AutoRefresh::closeLoop() {
  if (stop_) stop_->Close();
  stop_.reset();
}

Result<AutoRefresh::Toggled> AutoRefresh::Toggle(bool notifying, std::string_view asked, std::string_view current,
                                                  const std::function<bool(std::string_view)>& frozen) {
  if (!notifying) return Error::New("notification is not enabled");
  std::string id = TrimUnicodeSpace(asked);
  if (id.empty()) id = TrimUnicodeSpace(current);
  if (id.empty()) return Error::New("notification message is not available");
  if (frozen && frozen(id)) return Error::New("notification message is frozen");
  if (enabled_) {
    Stop();
    return Toggled{};
  }
  closeLoop();
  enabled_ = true;
  messageID_ = std::move(id);
  stop_ = std::make_shared<OneShotSignal>();
  return Toggled{true, stop_};
}

void AutoRefresh::StartLoop(std::jthread loop) {
  // Detached, not joined: the replaced loop may be waiting for the session's
  // lock, which the caller holds.
  if (thread_.joinable()) thread_.detach();
  thread_ = std::move(loop);
}

void AutoRefresh::Bind(const std::string& messageID) {
  if (enabled_ && !TrimUnicodeSpace(messageID).empty()) messageID_ = messageID;
}

void AutoRefresh::Unbind(std::string_view messageID) {
  if (messageID_ == messageID) messageID_.clear();
}

void AutoRefresh::Stop() {
  closeLoop();
  enabled_ = false;
  messageID_.clear();
}

AutoRefresh::Tick AutoRefresh::OnTick(const std::shared_ptr<OneShotSignal>& stop, bool ended, bool running) {
  // A loop whose signal is no longer the current one was replaced or stopped.
  if (!enabled_ || stop_ != stop) return {};
  if (ended) {
    Stop();
    return {};
  }
  // A frozen card cleared the bound id: the loop ticks on until a new card
  // of the round is bound.
  if (!running || messageID_.empty()) return {Tick::Kind::kIdle, ""};
  return {Tick::Kind::kRefresh, messageID_};
}

std::optional<std::string> AutoRefresh::OnceAfterManual(std::string_view asked) const {
  if (!enabled_ || !stop_) return std::nullopt;
  std::string id = TrimUnicodeSpace(asked);
  if (id.empty()) id = messageID_;
  if (id.empty()) return std::nullopt;
  return id;
}

bool AutoRefresh::OnceStillDue(std::string_view messageID, bool ended) const {
  return enabled_ && messageID_ == messageID && !ended;
}

}  // namespace kivo::cards
