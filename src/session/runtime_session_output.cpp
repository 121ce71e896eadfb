#include <vector>

#include "common/log.h"
#include "screen/terminal_controls.h"
#include "session/event_loop.h"
#include "session/runtime_session.h"

namespace kivo::session {

void RuntimeSession::startWorkers() {
  {
    MutexLock lk(mu_);
    if (workersStarted_) return;
    workersStarted_ = true;
  }
  auto self = shared_from_this();
  if (!terminal_) {
    outputEnded();
  } else if (EventLoop* loop = EventLoop::Shared();
             loop == nullptr || !terminal_->WatchOutput(*loop, [self] { return self->outputReady(); })) {
    reader_ = std::jthread([self] { self->streamOutput(); });
  }
  watchExit();
}

ReadTurn RuntimeSession::outputReady() {
  // A full store backlog holds the terminal, not the loop's thread: the
  // reader's next turn comes when a commit has made room.
  if (storeLane_) {
    std::weak_ptr<RuntimeSession> weak = weak_from_this();
    const bool room = storeLane_->HasRoomElse(kOutputReadBytes, [weak] {
      if (auto self = weak.lock()) self->terminal_->ResumeOutput();
    });
    if (!room) return ReadTurn::kHeld;
  }
  // One buffer per loop thread: sessions keep none while they wait.
  static thread_local std::vector<char> buf;
  if (buf.empty()) buf.resize(kOutputReadBytes);
  return takeRead(terminal_->Read(buf.data(), buf.size()), buf.data(), true) ? ReadTurn::kRead : ReadTurn::kEnded;
}

void RuntimeSession::streamOutput() {
  std::vector<char> buf(kOutputReadBytes);
  while (takeRead(terminal_->Read(buf.data(), buf.size()), buf.data())) {
  }
}

bool RuntimeSession::takeRead(const Result<size_t>& n, const char* buf, bool roomTaken) {
  const uint64_t launches = launchLines_.Begun();
  if (!n) {
    if (!n.error().Is(ErrEOF())) HandleOutput(kTerminalClosedText);
    outputEnded();
    return false;
  }
  if (*n > 0) handleOutputRead(std::string_view(buf, *n), launches, roomTaken);
  return true;
}

void RuntimeSession::broadcastLocked(RuntimeEvent ev, bool headlessOnly, bool holdWake) {
  EventQueue* last = nullptr;
  bool owed = false;
  auto push = [&](EventQueue& q, RuntimeEvent e) {
    if (!holdWake) {
      q.TryPush(std::move(e));
      return;
    }
    bool held = false;
    q.TryPushHoldingWake(std::move(e), held);
    owed = owed || held;
  };
  for (const auto& [queue, sub] : subscribers_) {
    if (headlessOnly && !sub.Headless) continue;
    if (last != nullptr) push(*last, ev);
    last = queue.get();
  }
  // The last viewer gets the event itself rather than one more copy.
  if (last != nullptr) push(*last, std::move(ev));
  if (owed) scheduleViewerWakeLocked();
}

void RuntimeSession::scheduleViewerWakeLocked() {
  if (viewerWake_.Active()) return;
  std::weak_ptr<RuntimeSession> weak = weak_from_this();
  viewerWake_.Replace(TimerService::Shared().After(kViewerWakeDelay, [weak] {
    auto self = weak.lock();
    if (!self) return;
    MutexLock lk(self->mu_);
    for (const auto& [queue, sub] : self->subscribers_) queue->WakeOwed();
  }));
}

void RuntimeSession::HandleOutput(std::string_view chunk) { handleOutputRead(chunk, launchLines_.Begun()); }

void RuntimeSession::handleOutputRead(std::string_view chunk, uint64_t launchesWhenRead, bool roomTaken) {
  if (chunk.empty()) return;
  // One copy of the chunk serves the buffers, the viewers and the store.
  std::string data(chunk);
  const bool renderable = screen::HasRenderableContent(data);

  // The silence timer's delays and the card engine are the Manager's: read
  // before the session lock.
  const RoundSettings rs = renderable ? roundSettings(false) : RoundSettings{};

  // A full store backlog holds a reader of its own here, outside the session
  // lock (the loop's reader looked before it read).
  if (storeLane_ && !roomTaken) storeLane_->AwaitRoom(data.size());

  bool markCardRunning = false;
  {
    MutexLock lk(mu_);
    if (closed_) return;
    output_.Append(data);
    if (!launch_.ControlInputActive()) round_.AppendOutput(data);
    session_.HistorySize += static_cast<int64_t>(data.size());
    // Read before a restart's launch line: the old agent's, whatever order
    // the reader and the restart took the lock in.
    launch_.OutputRead(launchesWhenRead, launchLines_, session_.HistorySize);

    // Screen probes look at the new bytes here and may arm their timers: the
    // agent composer probe, the workspace-trust probe and the terminal-menu probe.
    scheduleStartupComposerProbeLocked();
    scheduleWorkspaceTrustProbeLocked(data);
    scheduleTerminalMenuProbeLocked(data);

    session_.UpdatedAt = Now();

    const bool waiting = session_.Status == SessionStatus::kWaiting;
    const bool hookClosedRound = turn_.ClosedRound() && waiting;
    const bool menuWaiting = cards_.menu.Active() && waiting;
    if (renderable && !hookClosedRound && !menuWaiting && launch_.OutputCountsAsRunning()) {
      const bool wasWaiting = waiting;
      transitionStatusLocked("terminal_output", SessionStatus::kRunning, StatusVersions::kStateAndNotify);
      // From "waiting", the card engine marks its waiting card as running
      // again; a start-up card's final check (presets settling) is re-armed for 2 s.
      markCardRunning = wasWaiting && rs.runs != nullptr;
      if (cards_.startup.PresetsSettling()) {
        scheduleStartupNotifyFinalLocked(std::chrono::seconds(2));
      }
      resetNotifyStableTimerLocked(rs);
    }

    RuntimeEvent ev;
    ev.Type = kEventOutput;
    ev.Data = data;
    broadcastLocked(std::move(ev), false, chunk.size() >= kFloodReadBytes);

    const int64_t seq = nextSeq_++;
    RecordCopy copy = copyForStoreLocked();
    // Queued, not written: the store writer commits it off this thread. Under
    // the lock, so a record copied later by any thread follows this chunk.
    if (storeLane_) storeLane_->AddOutput(seq, std::move(data), std::move(copy.record), copy.version);
  }
  if (markCardRunning) {
    Go([runs = rs.runs, self = shared_from_this()] { runs->UpdateNotificationRunning(self, true); });
  }
}

std::string RuntimeSession::OutputSnapshot() const {
  ByteTail::Snapshot taken;
  {
    MutexLock lk(mu_);
    taken = output_.Take();
  }
  return taken.Str();
}

}  // namespace kivo::session
