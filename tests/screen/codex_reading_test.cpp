// The Codex pickers as reply selection sees them, and the Codex agent context.

#include <gtest/gtest.h>

#include "screen/codex_agent_context.h"
#include "screen/codex_menu.h"
#include "screen/screen_text.h"

namespace kivo::screen {
namespace {

using testing::Rows;

// The rows keep their indentation, since the visible block is compared with this text as it stands
// and not trimmed.
const std::string kModelPicker = Rows({"  Select Model and Effort", "  1. gpt-5 (current)", "  2. o3",
                                       "  press enter to confirm, esc to cancel"});
const std::string kReasoningPicker = Rows({"  Select Reasoning Level", "  1. Low", "  2. Medium", "  3. High"});

TEST(CodexReading, PickersForReplySelection) {
  // The picker is the end of the screen; the echoed "/model" above it must not become part of the
  // block.
  const std::string screen = Rows({"› /model", "", kModelPicker});
  EXPECT_EQ(CodexTerminalInteractionVisibleBlock(screen, "", "/model"), kModelPicker);
  EXPECT_EQ(CodexTerminalInteractionVisibleBlock(screen, "", "hello"), "");
  EXPECT_TRUE(CodexTerminalInteractionChangedSinceBaseline(screen, "", "/model"));
  // With the screen as its own baseline nothing has changed, so a picker that was already there
  // doesn't count as new.
  EXPECT_FALSE(CodexTerminalInteractionChangedSinceBaseline(screen, screen, "/model"));
  EXPECT_FALSE(CodexTerminalInteractionContextRejected(screen, "", "/model"));
  // Rejected means that a picker is there but the input or the baseline doesn't fit it. On a
  // screen without a picker there is nothing to reject, so the next line expects false for the
  // same input.
  EXPECT_TRUE(CodexTerminalInteractionContextRejected(screen, "", "hello"));
  EXPECT_FALSE(CodexTerminalInteractionContextRejected("no picker", "", "hello"));

  // The reasoning picker counts only when the round started from the model picker.
  EXPECT_EQ(CodexTerminalInteractionVisibleBlock(kReasoningPicker, kModelPicker, "2"), kReasoningPicker);
  EXPECT_EQ(CodexTerminalInteractionVisibleBlock(kReasoningPicker, "plain", "2"), "");
  EXPECT_TRUE(CodexTerminalInteractionContextRejected(kReasoningPicker, "plain", "2"));
  EXPECT_FALSE(CodexTerminalInteractionContextRejected(kReasoningPicker, kModelPicker, "2"));
  // Detection takes no baseline and accepts the picker on the input "2" alone;
  // CodexReasoningPickerAllowed then adds the rule about the baseline.
  auto reasoning = DetectCodexTerminalInteraction(kReasoningPicker, "", "2", 0, 0);
  ASSERT_TRUE(reasoning.has_value());
  EXPECT_FALSE(CodexReasoningPickerAllowed(*reasoning, "plain"));
  EXPECT_TRUE(CodexReasoningPickerAllowed(*reasoning, kModelPicker));
}

TEST(CodexReading, AgentContext) {
  // `want` is directory, model and reasoning joined by "|", or nullopt where no context may be
  // found. A status line needs the word "fast", while the header box does without it but needs its
  // title row.
  struct Case {
    const char* name;
    std::string screen;
    std::optional<std::string> want;
  } cases[] = {
      {"status line", "gpt-5.1-codex high fast · ~/proj", "~/proj|gpt-5.1-codex|High"},
      {"header box", Rows({"│ OpenAI Codex │", "│ model: gpt-5 medium │", "│ directory: /srv/app │"}),
       "/srv/app|gpt-5|Medium"},
      {"header without its title row", Rows({"model: gpt-5 medium", "directory: /srv/app"}), std::nullopt},
      {"extra high in two words", "gpt-5-codex extra high fast · /w", "/w|gpt-5-codex|Extra high"},
      {"no fast", "gpt-5 high · ~/p", std::nullopt},
      {"not a Codex model", "llama high fast · ~/p", std::nullopt},
      {"directory must be a path", "gpt-5 high fast · proj", std::nullopt},
      {"redacted", "gpt-5 high fast · ~/a@b.io", "~/[email]|gpt-5|High"},
  };
  for (const auto& c : cases) {
    auto ctx = DetectCodexTerminalAgentContext(c.screen);
    std::optional<std::string> got;
    if (ctx) got = ctx->Directory + "|" + ctx->Model + "|" + ctx->Reasoning;
    EXPECT_EQ(got, c.want) << c.name;
  }
  EXPECT_EQ(SplitCodexModelAndReasoning("o3 (xhigh)").reasoning, "Extra high");
  EXPECT_EQ(SplitCodexModelAndReasoning(" gpt-5 ").model, "gpt-5");
  EXPECT_EQ(CompactTerminalDirectory("/home/u", "/home/u"), "~");
  EXPECT_EQ(CompactTerminalDirectory(" /home/u/b ", "/home/u"), "~/b");
  // Starts with the same characters as the home directory but isn't inside it: the match has to
  // end at a slash or at the end of the path.
  EXPECT_EQ(CompactTerminalDirectory("/home/user2", "/home/u"), "/home/user2");
  EXPECT_EQ(CompactTerminalDirectory("/x", ""), "/x");
}

}  // namespace
}  // namespace kivo::screen
