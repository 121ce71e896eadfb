#include "app/renderer_start_backoff.h"

#include <algorithm>

namespace kivo::app {

RendererStartBackoff::RendererStartBackoff(Clock::duration first, Clock::duration longest)
    : first_(first), longest_(std::max(first, longest)), next_(first) {}

bool RendererStartBackoff::Allowed(Clock::time_point now) const { return !until_ || now >= *until_; }

RendererStartBackoff::Clock::duration RendererStartBackoff::Failed(Clock::time_point now) {
  // Starts that began before the last failure was known fail alike: one
  // failure in a row, not several.
  if (until_ && now < *until_) return *until_ - now;
  const Clock::duration wait = next_;
  until_ = now + wait;
  next_ = std::min(next_ * 2, longest_);
  return wait;
}

void RendererStartBackoff::Succeeded() {
  next_ = first_;
  until_.reset();
}

}  // namespace kivo::app
