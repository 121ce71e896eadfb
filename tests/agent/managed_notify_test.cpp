// The managed notify list and its forward to the user's previous program,
// and the text helpers of the TOML edit.

#include "agent/managed_notify.h"

#include <gtest/gtest.h>

#include "agent/toml_notify.h"
#include "common/base64.h"

namespace kivo::agent {
namespace {

using List = std::vector<std::string>;

TEST(ManagedNotify, ForwardTravelsAsBase64OfCompactJson) {
  auto plain = ManagedCodexNotify("/k", {});
  ASSERT_TRUE(plain.ok());
  // Without a previous program there is nothing to forward, so the command stops after the flag.
  EXPECT_EQ(*plain, (List{"/k", "--codex-notify"}));

  const List previous = {"notify-send", "a<b>&\"c\""};
  auto managed = ManagedCodexNotify("/k", previous);
  ASSERT_TRUE(managed.ok());
  ASSERT_EQ(managed->size(), 4u);
  EXPECT_EQ((*managed)[2], "--forward-base64");
  EXPECT_EQ(base64::Decode((*managed)[3], base64::Alphabet::URL, false).value_or(""),
            R"(["notify-send","a\u003cb\u003e\u0026\"c\""])");
  // The fallback list "wrong" keeps an error from passing as a result. It matters most on the next
  // line, where the expected value is itself an empty list.
  EXPECT_EQ(ManagedCodexNotifyForward(*managed).value_or(List{"wrong"}), previous);
  EXPECT_EQ(ManagedCodexNotifyForward(*plain).value_or(List{"wrong"}), List{});
}

TEST(ManagedNotify, ForwardOfOtherShapes) {
  auto enc = [](const std::string& json) { return base64::Encode(json, base64::Alphabet::URL, false); };
  struct Case {
    List managed;
    std::string error;  // empty: ok with want
    List want;
  };
  // An empty forwarded list is accepted, but a list whose first entry, the program, is empty or
  // only blanks is refused, even if arguments follow. The other refusals concern the shape of the
  // command: an unknown flag, a flag without its value, and a route file followed by a stray
  // argument.
  const std::vector<Case> cases = {
      {{"/k", "--codex-notify", "--forward-base64", enc("[]")}, "", {}},
      {{"/k", "--codex-notify", "--forward-base64", enc("[\"\",\"x\"]")}, "empty forwarded command", {}},
      {{"/k", "--codex-notify", "--forward-base64", enc("[\" \"]")}, "empty forwarded command", {}},
      {{"/k", "--codex-notify", "--other", enc("[]")}, "invalid managed notify arguments", {}},
      {{"/k", "--codex-notify", "--forward-base64"}, "invalid managed notify arguments", {}},
      {{"/k", "--codex-notify", "--route-file", "/r", "x"}, "invalid managed notify arguments", {}},
  };
  for (const auto& c : cases) {
    auto got = ManagedCodexNotifyForward(c.managed);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
  // Neither payload is a list of strings: "***" is not base64, and "{}" decodes to a JSON object.
  // Only the failure is checked here, not its wording.
  EXPECT_FALSE(ManagedCodexNotifyForward({"/k", "--codex-notify", "--forward-base64", "***"}).ok());
  EXPECT_FALSE(ManagedCodexNotifyForward({"/k", "--codex-notify", "--forward-base64", enc("{}")}).ok());
}

TEST(ManagedNotify, WrapperAroundTheManagedCommandIsUndone) {
  auto inner = ManagedCodexNotify("/k", {"wrap", "--x"});
  ASSERT_TRUE(inner.ok());
  std::string inner_json = "[";
  // Joining by hand is enough because no entry holds a quote or backslash: they are a path, two
  // flags and base64url text. The result has the form
  // ["/k","--codex-notify","--forward-base64","..."].
  for (size_t i = 0; i < inner->size(); ++i) inner_json += (i ? ",\"" : "\"") + (*inner)[i] + "\"";
  inner_json += "]";
  // The inner command forwards to wrap --x, which is just what remains of the outer list once
  // --previous-notify and its value are taken out. The pair is therefore redundant and is dropped.
  EXPECT_EQ(RemoveDuplicateManagedPreviousNotify({"wrap", "--previous-notify", inner_json, "--x"}),
            (List{"wrap", "--x"}));
  // A forward that does not match the rest, a list that does not parse, or nothing after the flag: unchanged.
  EXPECT_EQ(RemoveDuplicateManagedPreviousNotify({"wrap", "--previous-notify", inner_json}),
            (List{"wrap", "--previous-notify", inner_json}));
  EXPECT_EQ(RemoveDuplicateManagedPreviousNotify({"wrap", "--previous-notify", "not json"}),
            (List{"wrap", "--previous-notify", "not json"}));
  EXPECT_EQ(RemoveDuplicateManagedPreviousNotify({"wrap", "--previous-notify"}), (List{"wrap", "--previous-notify"}));
}

TEST(ManagedNotify, StopHookCommandQuotesThePath) {
  // A single quote cannot be escaped inside single quotes, so the path's quote closes the string,
  // adds \' and opens it again.
  EXPECT_EQ(ManagedClaudeStopCommand("/opt/it's/kivo"), "'/opt/it'\\''s/kivo' --claude-stop");
}

TEST(TomlNotify, StringListsAndTheirFailures) {
  struct Case {
    std::string text;
    std::string error;
    List want;
  };
  // The first case mixes a leading comment, a comment between entries, a trailing space and both
  // string kinds: \t is decoded in the basic string, while the literal 'c\d' keeps its backslash.
  // \U0001F600 becomes four UTF-8 bytes. In the error for true, byte 2 is the offset of its t,
  // counted from the start of the text.
  const std::vector<Case> cases = {
      {" # lead\n[ \"a\\tb\", 'c\\d' ,\n# x ]\n\"\\u00e9\\U0001F600\" ]", "", {"a\tb", "c\\d", "\xc3\xa9\xf0\x9f\x98\x80"}},
      {"[]", "", {}},
      {"\"a\"", "notify must be an array", {}},
      {"[\"a", "unterminated basic string in notify", {}},
      {"['a", "unterminated literal string in notify", {}},
      {"[\"a\",", "unterminated notify array", {}},
      {"[ true ]", "notify entry at byte 2 must be a string", {}},
      {"[\"\\q\"]", "invalid escape in notify string", {}},
  };
  for (const auto& c : cases) {
    auto got = ParseTOMLStringArray(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      ASSERT_FALSE(got.ok()) << c.text;
      EXPECT_EQ(got.error().message(), c.error) << c.text;
    }
  }
}

TEST(TomlNotify, TopLevelAssignmentSpan) {
  // The bracket in the comment after "x" must not end the array, and the notify under [t] belongs
  // to that table. The span runs from the key through the newline after "# end", so cutting it out
  // removes whole lines.
  const std::string content = "a = 1\nnotify =\n  [\"x\", # ]\n  \"y\"] # end\nb = 2\n[t]\nnotify = [\"z\"]\n";
  auto found = FindTopLevelNotify(content);
  ASSERT_TRUE(found.ok());
  ASSERT_TRUE(found->Found);
  EXPECT_EQ(content.substr(found->Start, found->End - found->Start), "notify =\n  [\"x\", # ]\n  \"y\"] # end\n");
  EXPECT_EQ(found->List, (List{"x", "y"}));

  // An indented table header still ends the top level.
  auto none = FindTopLevelNotify("  [section]\nnotify = [\"z\"]\n");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->Found);
  auto at_end = FindTopLevelNotify("notify = [\"z\"]");
  ASSERT_TRUE(at_end.ok());
  // No newline follows the bracket, so End is the length of the text: 9 bytes up to the bracket
  // and 5 for ["z"].
  EXPECT_EQ(at_end->End, 14u);
  // The last bracket lies inside a string that never closes, so it does not count as the array's
  // end.
  EXPECT_EQ(FindTopLevelNotify("notify = [\"a\", \"]").error().message(), "unterminated notify array");
  // The scan starts at the opening bracket, offset 4. It passes the brackets at 7 and 15, which
  // are inside strings, and the escaped quote at 14; the real end is at 17, and the result is one
  // past it.
  EXPECT_EQ(ScanTOMLArrayEnd("x = ['a]', \"b\\\"]\"] tail", 4).value_or(0), 18u);
}

TEST(TomlNotify, UpdateCheckLine) {
  struct Case {
    std::string in, out;
  };
  // A missing key goes on the first line, where no table header can precede it. An existing
  // top-level line is rewritten in place without its indentation, keeping its comment but not the
  // blanks after it. The same key under [t] is left alone and does not count as present.
  const std::vector<Case> cases = {
      {"", "check_for_update_on_startup = false\n"},
      {"a = 1\n", "check_for_update_on_startup = false\na = 1\n"},
      {"check_for_update_on_startup = true # quiet  \nb = 1\n", "check_for_update_on_startup = false # quiet\nb = 1\n"},
      {"  check_for_update_on_startup=true", "check_for_update_on_startup = false"},
      {"[t]\ncheck_for_update_on_startup = true\n", "check_for_update_on_startup = false\n[t]\ncheck_for_update_on_startup = true\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(DisableCodexStartupUpdateCheck(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kivo::agent
