#pragma once
// A session's submit pipeline: the whole texts submitted to one session are
// typed one after the other, in the order they came, each as text, a pause,
// then Enter, so that two of them never run into one line. Nothing waits in
// the meantime: the steps run on a small pool of workers shared by every
// session and the pause is a timer of the shared timer thread, so an idle
// session holds no thread and a caller (a frame of the long connection) goes
// on as soon as its submission is queued. Whoever needs the outcome gets it
// through the completion, or waits for it.

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace kivo {
class TimerService;
class WorkerPool;
}  // namespace kivo

namespace kivo::session {

class EventQueue;

enum class SubmitEnter {
  UnlessDigits,  // Enter follows, except after digits alone (a menu answer acts without it)
  Never,         // a menu choice made on a card
};

// One whole text for the session, as the caller means it.
struct SubmitOptions {
  std::string Text{};
  // The chat user that the round's cards mention.
  std::string MentionOpenID{};
  // The chat message the text came from (its cards answer it).
  std::vector<std::string> InputMessageIDs{};
  // The viewer whose screen becomes the round's baseline (the console's submit box).
  std::shared_ptr<EventQueue> Responder{};
  // False for text typed on the session's behalf: a workspace switch, the
  // summary prompt, the start-up form. No round starts with it.
  bool StartsRound = true;
  SubmitEnter Enter = SubmitEnter::UnlessDigits;
  // Typed from the chat's queue: the round's running card stays.
  bool KeepsRunningCard = false;
};

// The outcome of one submission; called once, on a worker of the pipeline.
using SubmitDone = std::function<void(Error)>;

// What one submission does, in two halves around the pause.
struct SubmitSteps {
  // Writes the text; answers the pause before Enter, or nothing when no
  // Enter follows (the submission is then done).
  std::function<Result<std::optional<std::chrono::nanoseconds>>()> Type;
  // After the pause: what the round needs before Enter, then Enter.
  std::function<Error()> Enter;
};

class SubmitPipeline : public std::enable_shared_from_this<SubmitPipeline> {
 public:
  // How many submissions of different sessions run their steps at once.
  static constexpr size_t kSharedWorkers = 16;

  // On the process's shared submit workers and the shared timer.
  static std::shared_ptr<SubmitPipeline> New();
  // Both must outlive the pipeline.
  static std::shared_ptr<SubmitPipeline> New(WorkerPool& workers, TimerService& timers);

  // Queued behind the submissions before it; done gets its outcome.
  void Push(SubmitSteps steps, SubmitDone done);
  // Submissions queued or under way.
  size_t Pending() const;

  struct Private;
  SubmitPipeline(WorkerPool& workers, TimerService& timers, Private);

 private:
  struct Job {
    SubmitSteps steps;
    SubmitDone done;
  };
  void startFront();
  void enterFront();
  void finishFront(Error err);

  WorkerPool& workers_;
  TimerService& timers_;
  mutable std::mutex mu_;
  // The front job is the one under way while running_.
  std::deque<Job> jobs_;
  bool running_ = false;
};

// The workers every session's pipeline shares; never destroyed, like the
// shared timer, since short-lived work may still be finishing at exit.
WorkerPool& SharedSubmitWorkers();

}  // namespace kivo::session
