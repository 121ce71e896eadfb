// The record sent as JSON carries its mode as text and reads it back.

#include <gtest/gtest.h>

#include "session/session.h"

namespace kivo::session {
namespace {

TEST(SessionModeJson, TheRecordCarriesTheTextAndRefusesOneThatNamesNoMode) {
  for (SessionMode mode : {SessionMode::kShell, SessionMode::kAgent}) {
    Session s = NewSessionRecord();
    s.ID = "sess-1";
    s.LastMode = mode;
    const Json j = SessionToJson(s);
    EXPECT_EQ(j.at("last_mode"), SessionModeText(mode));
    auto back = SessionFromJson(j);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->LastMode, mode);
  }
  Session agent = NewSessionRecord();
  agent.LastMode = SessionMode::kAgent;
  Json j = SessionToJson(agent);
  j["last_mode"] = "paused";
  auto refused = SessionFromJson(j);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("last_mode"), std::string::npos) << refused.error().message();
  // A record from before the mode was sent, or with a blank one, runs its shell.
  for (const Json& blank : {Json(""), Json(nullptr)}) {
    j["last_mode"] = blank;
    auto read = SessionFromJson(j);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(read->LastMode, SessionMode::kShell) << blank.dump();
  }
  j.erase("last_mode");
  auto missing = SessionFromJson(j);
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_EQ(missing->LastMode, SessionMode::kShell);
}

}  // namespace
}  // namespace kivo::session
