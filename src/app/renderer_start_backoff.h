#pragma once
// When a headless browser may be started again after one that could not start.
// A browser that does not start (a broken install, a CHROME_BIN that exits at
// once) would otherwise be started again for every screen request, and each
// request would wait its whole time-out for a renderer that never comes. After
// a failed start the next waits: the first delay, doubled with every failure
// in a row, up to the longest; a browser that worked clears the count.

#include <chrono>
#include <optional>

namespace kivo::app {

class RendererStartBackoff {
 public:
  using Clock = std::chrono::steady_clock;
  RendererStartBackoff(Clock::duration first, Clock::duration longest);

  // Whether a start may begin at now.
  bool Allowed(Clock::time_point now) const;
  // A start failed at now; returns how long the next one waits.
  Clock::duration Failed(Clock::time_point now);
  // A browser worked: the next failure waits the first delay again.
  void Succeeded();

 private:
  const Clock::duration first_;
  const Clock::duration longest_;
  Clock::duration next_;
  std::optional<Clock::time_point> until_;
};

}  // namespace kivo::app
