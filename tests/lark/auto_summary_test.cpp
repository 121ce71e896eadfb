// The automatic summary prompt: which inputs are followed by it, and the
// prompt typed into a real session a second after a chat input when the
// session's switch is on.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "lark/auto_summary.h"
#include "lark/router_support.h"

namespace kivo::lark {
namespace {

using testing::Eventually;
using testing::IncomingMessage;
using testing::RouterEnv;

TEST(AutoSummary, WhichInputsAreFollowedByThePrompt) {
  struct Case {
    std::string text;
    bool follows;
  };
  const std::vector<Case> cases = {
      {"", false},
      {"   \n\t", false},
      {"123", false},
      {" 42 ", false},
      {"/model", false},
      {"  /stop", false},
      {"／x", false},  // the full-width solidus
      {"fix it", true},
      {"12 apples", true},
      {"١٢٣", true},  // digits, but not ASCII ones
      {"a/b", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("text=\"" + c.text + "\"");
    EXPECT_EQ(ShouldScheduleAutoSummary(c.text), c.follows);
  }
}

// The prompt prints a marker only when the shell runs it: its echo shows
// the unexpanded form, so each count of the marker is one typed prompt.
constexpr const char* kPrompt = "echo summary-$((40+2))";
constexpr const char* kPromptRan = "summary-42";
// A negative check waits this long after an input: a prompt that should not
// follow would have been typed by then (a slower machine only makes the check
// weaker, never wrong).
constexpr auto kPastThePromptsSecond = std::chrono::milliseconds(1500);

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

struct SummaryEnv {
  RouterEnv env;
  std::string id;
  std::shared_ptr<session::RuntimeSession> rt;

  explicit SummaryEnv(const std::string& developer = "") : env(developer) {
    env.bridge->SetAutoSummaryPrompt(std::string("  ") + kPrompt + "\n");
    id = env.BoundSession("oc_group");
    rt = env.Runtime(id);
  }
  size_t PromptsRun() { return Count(rt->OutputSnapshot(), kPromptRan); }
};

TEST(AutoSummary, AChatInputIsFollowedByThePromptOnlyWhileTheSwitchIsOn) {
  SummaryEnv s;
  ASSERT_TRUE(s.rt);
  // Off: the input alone.
  IncomingMessage first;
  first.id = "om_first";
  first.text = "echo first-$((1+1))";
  ASSERT_FALSE(s.env.Deliver(first));
  ASSERT_TRUE(s.env.ScreenShows(s.id, "first-2"));
  // Past the prompt's second nothing followed it.
  std::this_thread::sleep_for(kPastThePromptsSecond);
  EXPECT_EQ(s.PromptsRun(), 0u);

  auto on = s.rt->ToggleAutoSummary();
  ASSERT_TRUE(on.ok() && *on);
  IncomingMessage second;
  second.id = "om_second";
  second.text = "echo second-$((2+2))";
  ASSERT_FALSE(s.env.Deliver(second));
  ASSERT_TRUE(s.env.ScreenShows(s.id, "second-4"));
  ASSERT_TRUE(s.env.ScreenShows(s.id, kPromptRan));

  // Every later plain input is followed by it again.
  IncomingMessage third;
  third.id = "om_third";
  third.text = "echo third-$((3+3))";
  ASSERT_FALSE(s.env.Deliver(third));
  ASSERT_TRUE(Eventually([&] { return s.PromptsRun() >= 2; }));
  // One prompt for each input while the switch was on, none for the one before.
  ASSERT_TRUE(s.env.ScreenShows(s.id, "third-6"));
  EXPECT_EQ(s.PromptsRun(), 2u) << s.rt->OutputSnapshot();
}

TEST(AutoSummary, SwitchedOffWithinTheSecondThePromptIsNotTyped) {
  SummaryEnv s;
  ASSERT_TRUE(s.rt->ToggleAutoSummary().ok());
  IncomingMessage in;
  in.id = "om_cancel";
  in.text = "echo cancelled-$((5+5))";
  ASSERT_FALSE(s.env.Deliver(in));
  auto off = s.rt->ToggleAutoSummary();
  ASSERT_TRUE(off.ok());
  EXPECT_FALSE(*off);
  ASSERT_TRUE(s.env.ScreenShows(s.id, "cancelled-10"));
  std::this_thread::sleep_for(kPastThePromptsSecond);
  // A later input shows that the shell still takes what is typed.
  IncomingMessage later;
  later.id = "om_later";
  later.text = "echo later-$((6+6))";
  ASSERT_FALSE(s.env.Deliver(later));
  ASSERT_TRUE(s.env.ScreenShows(s.id, "later-12"));
  EXPECT_EQ(s.PromptsRun(), 0u) << s.rt->OutputSnapshot();
}

TEST(AutoSummary, AnAnswerOnTheDevelopersBehalfIsNotFollowedByThePrompt) {
  SummaryEnv s("ou_dev");
  ASSERT_FALSE(s.env.env.manager->UpdateAssistantMode(Context::Background(), s.id, true).err);
  ASSERT_TRUE(s.rt->ToggleAutoSummary().ok());
  // Someone asks the developer (not the bot) in the session's chat.
  IncomingMessage asked;
  asked.id = "om_asked";
  asked.sender = "ou_colleague";
  asked.text = "@_user_1 echo asked-$((7+7))";
  asked.mentions = Json::array({{{"key", "@_user_1"}, {"id", {{"open_id", "ou_dev"}}}, {"name", "Dev"}}});
  ASSERT_FALSE(s.env.Deliver(asked));
  ASSERT_TRUE(s.env.ScreenShows(s.id, "asked-14"));
  EXPECT_FALSE(s.rt->NotificationAssistantName().empty());
  std::this_thread::sleep_for(kPastThePromptsSecond);
  EXPECT_EQ(s.PromptsRun(), 0u);

  // The developer's own input afterwards is followed by the prompt, once.
  IncomingMessage own;
  own.id = "om_own";
  own.text = "echo own-$((8+8))";
  ASSERT_FALSE(s.env.Deliver(own));
  ASSERT_TRUE(s.env.ScreenShows(s.id, kPromptRan));
  ASSERT_TRUE(s.env.ScreenShows(s.id, "own-16"));
  EXPECT_EQ(s.PromptsRun(), 1u) << s.rt->OutputSnapshot();
}

}  // namespace
}  // namespace kivo::lark
