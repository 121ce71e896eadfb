// The trust probe's own rules, without a terminal: when output arms the
// probe, and what each menu on screen may still be typed.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/timer.h"
#include "session/workspace_trust_probe.h"

namespace kivo::session {
namespace {

// The probe keeps a tail of earlier output, so the word may arrive in pieces and in any case.
// "trust" followed by 123 more bytes fills the 128-byte tail exactly and still arms; 128 bytes
// after it push the word out.
TEST(WorkspaceTrustRules, OutputArmsTheProbeWhenItOrItsTailMentionsTrust) {
  struct Case {
    const char* name;
    std::vector<std::string> outputs;  // the last one's answer is checked
    bool arm;
  } cases[] = {
      {"the word in one piece", {"Do you TRUST the files in this folder?"}, true},
      {"the word split across two reads", {"Do you tr", "ust this folder?"}, true},
      {"no mention", {"compiling...", "done"}, false},
      {"a mention pushed out of the 128-byte tail",
       {"trust", std::string(WorkspaceTrustProbe::kTailBytes, 'x'), "y"},
       false},
      {"a mention at the tail's far end", {"trust", std::string(WorkspaceTrustProbe::kTailBytes - 5, 'x')}, true},
  };
  for (const auto& c : cases) {
    WorkspaceTrustProbe probe;
    bool arm = false;
    // Each answer overwrites the one before, so an early "trust" that armed the probe does not
    // count for the row.
    for (const auto& out : c.outputs) arm = probe.NoteOutput(out);
    EXPECT_EQ(arm, c.arm) << c.name;
  }
}

TEST(WorkspaceTrustRules, APendingProbeIsArmedAgainByAnyOutputUntilItFires) {
  WorkspaceTrustProbe probe;
  EXPECT_FALSE(probe.NoteOutput("plain output"));
  // The hour-long timer cannot fire during the test; Fired and Stop are called by hand in its
  // place.
  probe.Arm(TimerService::Shared().After(std::chrono::hours(1), [] {}));
  // Neither text mentions trust, so the true answer can only come from the pending timer.
  EXPECT_TRUE(probe.NoteOutput("more plain output")) << "the output has not rested yet";
  probe.Fired();
  EXPECT_FALSE(probe.NoteOutput("after the look"));
  probe.Arm(TimerService::Shared().After(std::chrono::hours(1), [] {}));
  probe.Stop();
  EXPECT_FALSE(probe.NoteOutput("after a stop"));
}

TEST(WorkspaceTrustRules, EachMenuGetsAtMostOneArrowAndOneEnter) {
  using A = std::optional<TrustAction>;
  struct Step {
    // "\x1b[B" is the down arrow and "\r" is Enter.
    const char* keys;  // "" stands for the composer showing again
    // Empty means the key is refused and must not be typed.
    A want;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"arrow, then Enter", {{"\x1b[B", TrustAction::kSelected}, {"\r", TrustAction::kConfirmed}}},
      {"Enter at once", {{"\r", TrustAction::kConfirmed}}},
      {"no second arrow", {{"\x1b[B", TrustAction::kSelected}, {"\x1b[B", std::nullopt}, {"\r", TrustAction::kConfirmed}}},
      {"nothing after Enter", {{"\r", TrustAction::kConfirmed}, {"\r", std::nullopt}, {"\x1b[B", std::nullopt}}},
      {"the next question is a new menu",
       {{"\r", TrustAction::kConfirmed}, {"", std::nullopt}, {"\x1b[B", TrustAction::kSelected}}},
  };
  for (const auto& c : cases) {
    WorkspaceTrustProbe probe;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& st = c.steps[i];
      if (std::string(st.keys).empty()) {
        // Forgets what the last menu was given; without this the arrow for the next question would
        // be refused, as after any Enter.
        probe.MenuGone();
        EXPECT_EQ(probe.Action(), TrustAction::kNone) << c.name;
        continue;
      }
      // One probe serves all steps of a case, so each answer depends on the keys before it.
      EXPECT_EQ(probe.Answer(st.keys), st.want) << c.name << " step " << i;
    }
  }
  EXPECT_EQ(TrustActionText(TrustAction::kSelected), "select");
  EXPECT_EQ(TrustActionText(TrustAction::kConfirmed), "confirm");
}

}  // namespace
}  // namespace kivo::session
