// What a session runs is a value inside the service; its text exists only
// where the record is stored, sent or logged.

#include <gtest/gtest.h>

#include <sstream>

#include "common/session_mode.h"

namespace kivo {
namespace {

TEST(SessionModeText, EachModeHasItsTextAndAStoredTextFallsBackToTheShell) {
  struct Case {
    SessionMode mode;
    const char* text;
  } modes[] = {{SessionMode::kShell, "shell"}, {SessionMode::kAgent, "agent"}};
  for (const auto& c : modes) {
    EXPECT_EQ(SessionModeText(c.mode), c.text);
    EXPECT_EQ(ParseSessionMode(c.text), c.mode) << c.text;
    EXPECT_EQ(StoredSessionMode(c.text), c.mode) << c.text;
    std::ostringstream out;
    out << c.mode;
    EXPECT_EQ(out.str(), c.text);
    EXPECT_EQ(fmt::format("mode={}", c.mode), std::string("mode=") + c.text);
  }
  // Only the exact text names a mode; a stored one may carry spaces, and
  // whatever names no mode leaves the session in its shell.
  struct Stored {
    const char* text;
    SessionMode want;
  } stored[] = {{"", SessionMode::kShell},        {"  ", SessionMode::kShell},       {" agent ", SessionMode::kAgent},
                {"\tagent\n", SessionMode::kAgent}, {"Agent", SessionMode::kShell},   {"agents", SessionMode::kShell},
                {"codex", SessionMode::kShell},     {" shell", SessionMode::kShell}};
  for (const auto& c : stored) {
    EXPECT_EQ(StoredSessionMode(c.text), c.want) << '"' << c.text << '"';
    EXPECT_FALSE(ParseSessionMode(c.text).has_value()) << '"' << c.text << '"';
  }
}

}  // namespace
}  // namespace kivo
