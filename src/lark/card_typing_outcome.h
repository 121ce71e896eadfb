#pragma once
// The answer to a card callback whose typing runs on a task of its own. The
// platform waits about three seconds for the answer, so the callback waits
// for the typing within its answer window and answers with the outcome; past
// the window it answers what the checks already allowed, and reporting the
// outcome is left to the task.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "common/error.h"
#include "common/json.h"

namespace kivo::lark {

class LarkTypingOutcome {
 public:
  using Answer = Result<std::optional<Json>>;

  // pending: the answer past the window while the checks have not passed yet.
  explicit LarkTypingOutcome(Answer pending);

  // The checks passed: the answer past the window while the keys are still
  // being typed.
  void Checked(Answer pending);
  // The task's outcome. True when the callback was answered without it, so
  // that the task must report it itself.
  bool Finish(Answer outcome);
  // The outcome when it comes within window, else the pending answer; after
  // this, an outcome is the task's to report.
  Answer Await(std::chrono::milliseconds window);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Answer pending_;
  std::optional<Answer> outcome_;
  bool answered_ = false;
};

}  // namespace kivo::lark
