// The automatic summary prompt: which inputs are followed by it, and the
// prompt typed into a real session a second after a chat input when the
// session's switch is on.

#include <gtest/gtest.h>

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
    env.bridge->Settings().SetAutoSummaryPrompt(std::string("  ") + kPrompt + "\n");
    id = env.BoundSession("oc_group");
    rt = env.Runtime(id);
  }
  size_t PromptsRun() { return Count(rt->OutputSnapshot(), kPromptRan); }
  // A chat message in the session's chat; true once the command's result
  // shows on the session's screen.
  bool Typed(const std::string& message_id, const std::string& command, const std::string& result) {
    IncomingMessage in;
    in.id = message_id;
    in.text = command;
    Error err = env.Deliver(in);
    EXPECT_FALSE(err) << err.message();
    return !err && env.ScreenShows(id, result);
  }
  // Whether a prompt has run after the last output of marker (an input's own
  // result): that input's prompt, and, the shell running what it is given in
  // order, every prompt that an earlier input scheduled as well.
  bool PromptRunsAfter(const std::string& marker) {
    return Eventually([&] {
      const std::string out = rt->OutputSnapshot();
      const size_t at = out.rfind(marker);
      return at != std::string::npos && out.find(kPromptRan, at + marker.size()) != std::string::npos;
    });
  }

  // Returns once the prompt's second after every input so far has passed
  // and a prompt any of them scheduled has been typed: a session of its own,
  // its switch on, gets an input and waits until that input's prompt has
  // run. The prompts come off one timer in the order they were scheduled,
  // so a prompt due for an earlier input was on its way before this one.
  void PassThePromptsSecond() {
    if (witness_.empty()) {
      witness_ = env.BoundSession("oc_witness", "witness");
      auto on = env.Runtime(witness_)->ToggleAutoSummary();
      ASSERT_TRUE(on.ok() && *on);
    }
    ++witnessInputs_;
    IncomingMessage in;
    in.id = "om_witness_" + std::to_string(witnessInputs_);
    in.chat = "oc_witness";
    in.text = "echo witness-" + std::to_string(witnessInputs_);
    ASSERT_FALSE(env.Deliver(in));
    auto wrt = env.Runtime(witness_);
    ASSERT_TRUE(wrt);
    ASSERT_TRUE(Eventually([&] { return Count(wrt->OutputSnapshot(), kPromptRan) >= witnessInputs_; }))
        << wrt->OutputSnapshot();
  }

 private:
  std::string witness_;
  size_t witnessInputs_ = 0;
};

TEST(AutoSummary, AChatInputIsFollowedByThePromptOnlyWhileTheSwitchIsOn) {
  SummaryEnv s;
  ASSERT_TRUE(s.rt);
  // Off: the input alone.
  ASSERT_TRUE(s.Typed("om_first", "echo first-$((1+1))", "first-2"));
  // Past the prompt's second nothing followed it.
  ASSERT_NO_FATAL_FAILURE(s.PassThePromptsSecond());
  EXPECT_EQ(s.PromptsRun(), 0u);

  auto on = s.rt->ToggleAutoSummary();
  ASSERT_TRUE(on.ok() && *on);
  ASSERT_TRUE(s.Typed("om_second", "echo second-$((2+2))", "second-4"));
  ASSERT_TRUE(s.PromptRunsAfter("second-4")) << s.rt->OutputSnapshot();

  // Every later plain input is followed by it again.
  ASSERT_TRUE(s.Typed("om_third", "echo third-$((3+3))", "third-6"));
  ASSERT_TRUE(s.PromptRunsAfter("third-6")) << s.rt->OutputSnapshot();
  // One prompt for each input while the switch was on, none for the one before.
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
  ASSERT_NO_FATAL_FAILURE(s.PassThePromptsSecond());
  // A later input shows that the shell still takes what is typed, and that
  // no prompt was typed before it.
  ASSERT_TRUE(s.Typed("om_later", "echo later-$((6+6))", "later-12"));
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
  ASSERT_NO_FATAL_FAILURE(s.PassThePromptsSecond());
  EXPECT_EQ(s.PromptsRun(), 0u);

  // The developer's own input afterwards is followed by the prompt, once.
  ASSERT_TRUE(s.Typed("om_own", "echo own-$((8+8))", "own-16"));
  ASSERT_TRUE(s.PromptRunsAfter("own-16")) << s.rt->OutputSnapshot();
  // Only its own: one that followed the answer would have run before it.
  EXPECT_EQ(s.PromptsRun(), 1u) << s.rt->OutputSnapshot();
}

}  // namespace
}  // namespace kivo::lark
