// Reading the top-level notify list of a TOML configuration as text, and the
// managed notify command around a previous program.

#include <gtest/gtest.h>

#include "agent/managed_notify.h"
#include "agent/toml_notify.h"

namespace kivo::agent {
namespace {

TEST(NotifyTOMLTest, FindsOnlyTheTopLevelAssignmentAndItsWholeSpan) {
  struct Case {
    const char* name;
    std::string content;
    bool found;
    std::vector<std::string> list;
    std::string span;  // the assignment's text, newline included
  };
  // The multi-line case has a closing bracket inside a string and another in a comment; neither
  // may end the span. The escapes case has no final newline, so its span stops at the end of the
  // text. "notify_me" checks that the key is compared whole and not as a prefix.
  const std::vector<Case> cases = {
      {"plain", "a = 1\nnotify = [\"x\", 'y']\nb = 2\n", true, {"x", "y"}, "notify = [\"x\", 'y']\n"},
      {"multi-line with comments", "notify =\n  [ \"a]\" , # c ]\n 'b' ]  # end\nz=1\n", true, {"a]", "b"},
       "notify =\n  [ \"a]\" , # c ]\n 'b' ]  # end\n"},
      {"escapes", "notify = [\"q\\\"\\u00e9\\\\\"]", true, {"q\"\xC3\xA9\\"}, "notify = [\"q\\\"\\u00e9\\\\\"]"},
      {"inside a table only", "[tui]\nnotify = [\"x\"]\n", false, {}, ""},
      {"other keys", "notify_me = [\"x\"]\n", false, {}, ""},
      {"empty file", "", false, {}, ""},
  };
  for (const auto& c : cases) {
    auto got = FindTopLevelNotify(c.content);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->Found, c.found) << c.name;
    EXPECT_EQ(got->List, c.list) << c.name;
    // Start and End are compared only for a found assignment; otherwise the list must be empty.
    if (c.found) {
      EXPECT_EQ(c.content.substr(got->Start, got->End - got->Start), c.span) << c.name;
    }
  }
}

TEST(NotifyTOMLTest, MalformedListsGiveTheirErrors) {
  struct Case {
    std::string content;
    std::string error;
  };
  // The byte in the last message counts from the opening bracket, not from the start of the file:
  // in ["x", 3] the 3 is at offset 6, while in the whole content it is at 15.
  const std::vector<Case> cases = {
      {"notify = \"x\"\n", "notify must be an array"},
      {"notify = [\"x\"", "unterminated notify array"},
      {"notify = [\"x\", 3]\n", "notify entry at byte 6 must be a string"},
  };
  for (const auto& c : cases) {
    auto got = FindTopLevelNotify(c.content);
    ASSERT_FALSE(got.ok()) << c.content;
    EXPECT_EQ(got.error().message(), c.error) << c.content;
  }
  // This goes straight to the list parser, which names the kind of string left open.
  auto literal = ParseTOMLStringArray("['a");
  ASSERT_FALSE(literal.ok());
  EXPECT_EQ(literal.error().message(), "unterminated literal string in notify");
}

TEST(NotifyTOMLTest, TheManagedCommandForwardsToThePreviousProgram) {
  auto bare = ManagedCodexNotify("/k", {});
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(*bare, (std::vector<std::string>{"/k", "--codex-notify"}));
  const std::vector<std::string> previous = {"/usr/bin/say", "done"};
  auto managed = ManagedCodexNotify("/k", previous);
  ASSERT_TRUE(managed.ok());
  ASSERT_EQ(managed->size(), 4u);
  EXPECT_EQ((*managed)[2], "--forward-base64");
  // The payload is unpadded base64. The JSON ["/usr/bin/say","done"] is 23 bytes long, which would
  // otherwise need one "=" at the end.
  EXPECT_EQ((*managed)[3].find('='), std::string::npos);
  auto back = ManagedCodexNotifyForward(*managed);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, previous);
  // A bare managed command is valid and has no previous program: the result is an empty list, not
  // an error.
  auto none = ManagedCodexNotifyForward(*bare);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  // A third argument that is not a known flag is refused, so a foreign command line is not read as
  // one without a forward.
  auto odd = ManagedCodexNotifyForward({"/k", "--codex-notify", "x"});
  ASSERT_FALSE(odd.ok());
  EXPECT_EQ(odd.error().message(), "invalid managed notify arguments");
}

}  // namespace
}  // namespace kivo::agent
