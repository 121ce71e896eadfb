// Arrow-key menus of the agents: the output is watched for hints of one, so
// that a fresh screen is asked for while the menu is up; and a card's choice
// is typed with paced keys and a check that the cursor landed on the row.

#include <thread>

#include "common/log.h"
#include "common/timer.h"
#include "session/runtime_session.h"
#include "session/session_texts.h"

namespace kivo::session {

namespace {

using namespace std::chrono_literals;

constexpr auto kProbeDelay = 300ms;
constexpr auto kProbeSnapshot = 1200ms;
// Agents redraw between keys: each arrow gets a moment of its own.
constexpr auto kArrowPause = 40ms;
constexpr auto kCursorCheckSnapshot = 800ms;
constexpr auto kSettlePause = 80ms;

const char kCursorUnknown[] = "无法确认菜单选中项，请刷新后重试";
const char kMenuChanged[] = "菜单已变化，请刷新后重新选择";

}  // namespace

void RuntimeSession::scheduleTerminalMenuProbeLocked(std::string_view bytes) {
  auto m = manager_.lock();
  if (!m || session_.LastMode != SessionMode::kAgent) return;
  if (!cards_.menu.OutputSeen(bytes)) return;
  std::weak_ptr<RuntimeSession> weak = weak_from_this();
  cards_.menu.ProbeArmed(TimerService::Shared().After(kProbeDelay, [weak] {
    // The probe waits for a renderer's answer: never on the timer thread.
    if (auto self = weak.lock()) Go([self] { self->probeTerminalMenu(); });
  }));
}

void RuntimeSession::probeTerminalMenu() {
  bool live = false;
  int64_t history = 0;
  {
    MutexLock lk(mu_);
    live = !closed_ && session_.Live;
    history = session_.HistorySize;
  }
  // The snapshot's arrival runs the active-menu check.
  if (live) (void)RequestFreshSnapshot(kProbeSnapshot);  // a late snapshot leaves the menu for the next one
  MutexLock lk(mu_);
  cards_.menu.ProbeFinished();
  if (closed_ || !session_.Live || session_.HistorySize == history) return;
  scheduleTerminalMenuProbeLocked("");  // more output came meanwhile
}

Error RuntimeSession::SubmitTerminalMenuSelection(const std::string& optionID, const std::string& label,
                                                  const std::string& /*description*/, const std::string& input,
                                                  bool submitWithEnter) {
  RecordCopy copy;
  {
    MutexLock lk(mu_);
    if (closed_ || !terminal_) return Error::New(kStaleChoiceAnswer);
    transitionStatusLocked("terminal_menu_selection", SessionStatus::kRunning, StatusVersions::kStateAndNotify);
    cards_.menu.SelectionBegins();
    copy = copyForStoreLocked();
  }
  (void)persist(copy);  // errors ignored: the next write carries the record

  Error result = [&]() -> Error {
    std::string_view rest = input;
    while (rest.size() >= 3 && rest.starts_with("\x1b[")) {
      if (Error err = writeTerminalAll(rest.substr(0, 3))) return err;
      rest.remove_prefix(3);
      std::this_thread::sleep_for(kArrowPause);
    }
    if ((submitWithEnter || rest == " ") && optionID.starts_with("opt_")) {
      if (!RequestFreshSnapshot(kCursorCheckSnapshot)) return Error::New(kCursorUnknown);
      MutexLock lk(mu_);
      const std::optional<screen::TerminalInteraction> menu = activeTerminalMenuLocked();
      bool onRow = false;
      if (menu) {
        for (const auto& o : menu->Options) {
          if (o.ID.starts_with("opt_") && o.Label == label && (o.Input.empty() || o.Input == " ")) onRow = true;
        }
      }
      if (!onRow) return Error::New(kMenuChanged);
    }
    if (!rest.empty()) {
      if (Error err = writeTerminalAll(rest)) return err;
    }
    if (submitWithEnter) {
      if (Error err = writeTerminalAll("\r")) return err;
    }
    std::this_thread::sleep_for(kSettlePause);
    return Error();
  }();

  {
    MutexLock lk(mu_);
    cards_.menu.SelectionEnds();
  }
  std::weak_ptr<RuntimeSession> weak = weak_from_this();
  Go([weak] {
    // A late snapshot leaves the menu for the next one.
    if (auto self = weak.lock()) (void)self->RequestFreshSnapshot(kProbeSnapshot);
  });
  if (result) log::Printf("terminal menu selection failed session={} option={}: {}", id_, optionID, result.message());
  return result;
}

}  // namespace kivo::session
