// Reply selection and menu detection on a whole-buffer snapshot of 10,000 and
// of 20,000 rows, beside a plain split of the same text into rows. Each call
// should cost about the same per row at both sizes: the 20,000-row figure at
// most 2.5 times the 10,000-row one. A search that rescans the screen for each
// row would make the second figure about four times the first.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <malloc.h>
#include <string>
#include <vector>

#include "cards/reply_selection.h"
#include "screen/codex_menu.h"
#include "screen/screen_lines.h"
#include "screen/terminal_menu.h"

namespace {

using Clock = std::chrono::steady_clock;

// Rounds of an agent session: an echoed question, tool rows, a reply and a
// rule, until the buffer holds rows lines; the last round asks lastInput.
std::string Buffer(size_t rows, const std::string& lastInput, bool withMenu) {
  std::vector<std::string> lines;
  for (size_t round = 0; lines.size() + 12 < rows; ++round) {
    const std::string n = std::to_string(round);
    lines.push_back("› explain step " + n + " of the build and what it writes");
    lines.push_back("");
    lines.push_back("• Ran make step" + n);
    lines.push_back("  └ cc -O2 -c step" + n + ".c -o step" + n + ".o");
    lines.push_back("");
    lines.push_back("• Step " + n + " compiles step" + n + ".c into an object file that the");
    lines.push_back("  linker picks up later; it writes nothing else to the tree (" + n + ").");
    lines.push_back("");
    lines.push_back("─ Worked for " + n + "s ──────────────────────────────────────");
  }
  lines.push_back("› " + lastInput);
  lines.push_back("");
  lines.push_back("• The last answer of the session, two rows long, names the");
  lines.push_back("  file that changed and the test that covers it.");
  if (withMenu) {
    lines.push_back(" Do you want to proceed?");
    lines.push_back(" ❯ 1. Yes");
    lines.push_back("   2. No, and tell the agent what to do differently");
    lines.push_back(" Enter to confirm · Esc to cancel");
  }
  lines.push_back("");
  lines.push_back("  gpt-5.1-codex high fast · ~/proj");
  return kivo::screen::JoinLines(lines, 0, lines.size());
}

// A shell's log scrolling by: no prompt marks, so only the screen the round
// started from can tell the new rows; from drops the first rows (scrolled off).
std::string LogBuffer(size_t from, size_t rows) {
  std::vector<std::string> lines;
  for (size_t i = from; i < rows; ++i) {
    lines.push_back("build step " + std::to_string(i) + ": compiled obj" + std::to_string(i * 7) + ".o");
  }
  return kivo::screen::JoinLines(lines, 0, lines.size());
}

// Microseconds per call: the best of seven rounds of at least 60 ms each, so
// that other work on the machine does not decide the figure.
double PerCall(const std::function<void()>& fn) {
  double best = 1e300;
  for (int round = 0; round < 7; ++round) {
    int calls = 0;
    const auto start = Clock::now();
    auto elapsed = Clock::duration::zero();
    do {
      fn();
      ++calls;
      elapsed = Clock::now() - start;
    } while (elapsed < std::chrono::milliseconds(60));
    best = std::min(best, std::chrono::duration<double, std::micro>(elapsed).count() / calls);
  }
  return best;
}

size_t sink = 0;

struct Measure {
  const char* name;
  std::function<void(const std::string& screen, const std::string& base)> run;
};

}  // namespace

int main() {
  // A screen of 20,000 rows is over a megabyte; by default glibc hands such
  // blocks back to the system after each call and faults them in again on the
  // next, which costs more than the reading itself and grows faster than the
  // text. Keeping freed memory in the process measures the reading alone.
  mallopt(M_MMAP_THRESHOLD, 256 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  using kivo::cards::RoundScreen;
  const std::string input = "which file changed in the last step and why";
  kivo::screen::NotifyTextAnchorPolicy allowed;
  allowed.allowed = true;

  const std::vector<Measure> measures = {
      {"plain line split", [](const std::string& s, const std::string&) {
         sink += kivo::screen::SplitVisibleLines(s).size();
       }},
      {"card text (echo found)", [&](const std::string& s, const std::string& b) {
         sink += kivo::cards::PickNotifyContentWithWindowAnchorPolicy(RoundScreen{s, b, "", input, "", {}, ""}).size();
       }},
      {"conservative delay", [&](const std::string& s, const std::string& b) {
         sink += kivo::cards::NotifyContentNeedsConservativeDelayWithWindowAnchorPolicy(
             RoundScreen{s, b, "", input, "", {}, ""});
       }},
      {"body by baseline (no echo)", [&](const std::string& s, const std::string& b) {
         auto body = kivo::cards::SelectNotifyBodyWithWindowAnchorPolicy(
             RoundScreen{s, b, "", "never typed here", "", allowed, ""});
         sink += body ? body->size() : 0;
       }},
      {"body by tail anchor (shell)", [&](const std::string&, const std::string&) {}},
      {"terminal menu", [](const std::string& s, const std::string&) {
         sink += kivo::screen::DetectTerminalMenu(s, "sess-1", 1, 1).has_value();
       }},
      {"codex picker", [&](const std::string& s, const std::string&) {
         sink += kivo::screen::DetectCodexTerminalInteraction(s, "sess-1", "/model", 1, 1).has_value();
       }},
  };

  std::printf("%-28s %14s %14s %8s\n", "per call", "10000 rows", "20000 rows", "ratio");
  bool ok = true;
  for (const Measure& m : measures) {
    double us[2];
    const size_t sizes[2] = {10000, 20000};
    for (int k = 0; k < 2; ++k) {
      const bool menu = std::string(m.name) == "terminal menu";
      const std::string screen = Buffer(sizes[k], input, menu);
      // The screen the round started from: the same buffer before the last round.
      const std::string base = Buffer(sizes[k] - 8, "an earlier question", false);
      if (std::string(m.name) == "body by tail anchor (shell)") {
        const std::string log = LogBuffer(8, sizes[k]);
        const std::string logBase = LogBuffer(0, sizes[k] - 8);
        us[k] = PerCall([&] {
          auto body = kivo::cards::SelectNotifyBodyWithWindowAnchorPolicy(
              RoundScreen{log, logBase, "", "make all", "", allowed, ""});
          sink += body ? body->size() : 0;
        });
        continue;
      }
      us[k] = PerCall([&] { m.run(screen, base); });
    }
    const double ratio = us[1] / std::max(us[0], 1e-3);
    // The plain split is the yardstick, not under test: a large vector of rows
    // outgrows the caches, so its own ratio wanders with the machine's load.
    const bool baseline = std::string(m.name) == "plain line split";
    const bool within = baseline || ratio <= 2.5;
    ok = ok && within;
    std::printf("%-28s %11.1f us %11.1f us %7.2fx%s\n", m.name, us[0], us[1], ratio, within ? "" : "  (over 2.5x)");
  }
  std::printf("%s (sink %zu)\n", ok ? "every figure grows about linearly" : "SOME FIGURE GROWS FASTER THAN LINEARLY",
              sink);
  return ok ? 0 : 1;
}
