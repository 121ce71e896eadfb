// A session's status is a value inside the service and its text only where
// the record is stored, sent or read back.

#include <gtest/gtest.h>

#include <sstream>

#include "session/session.h"
#include "session/session_status.h"

namespace kivo::session {
namespace {

// Order matters: the first test pairs entry i with texts[i], so a status added here needs its text
// at the same index there, or the loop reads past that array.
constexpr SessionStatus kAll[] = {SessionStatus::kRunning, SessionStatus::kWaiting, SessionStatus::kExited,
                                  SessionStatus::kFailed};

TEST(SessionStatusText, EachStatusHasItsTextAndOnlyThatTextNamesIt) {
  const char* texts[] = {"running", "waiting", "exited", "failed"};
  for (size_t i = 0; i < std::size(kAll); ++i) {
    EXPECT_EQ(SessionStatusText(kAll[i]), texts[i]);
    EXPECT_EQ(ParseSessionStatus(texts[i]), kAll[i]) << texts[i];
    std::ostringstream out;
    out << kAll[i];
    EXPECT_EQ(out.str(), texts[i]);
    EXPECT_EQ(fmt::format("status={}", kAll[i]), std::string("status=") + texts[i]);
  }
  // Parsing is exact: another case, a blank on either side, a mere prefix such as "fail" and the
  // empty text each give no value rather than a nearest match.
  for (const char* other : {"", "Running", " waiting", "exited ", "stopped", "fail"}) {
    EXPECT_FALSE(ParseSessionStatus(other).has_value()) << '"' << other << '"';
  }
  EXPECT_FALSE(ShellEnded(SessionStatus::kRunning) || ShellEnded(SessionStatus::kWaiting));
  EXPECT_TRUE(ShellEnded(SessionStatus::kExited) && ShellEnded(SessionStatus::kFailed));
}

TEST(SessionStatusJson, TheRecordCarriesTheTextAndRefusesOneThatNamesNoStatus) {
  for (SessionStatus status : kAll) {
    Session s = NewSessionRecord();
    s.ID = "sess-1";
    s.Status = status;
    const Json j = SessionToJson(s);
    EXPECT_EQ(j.at("status"), SessionStatusText(status));
    auto back = SessionFromJson(j);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->Status, status);
  }
  // An unknown text must fail the read, and the message has to name the field so a caller can tell
  // which one was refused.
  Json j = SessionToJson(NewSessionRecord());
  j["status"] = "paused";
  auto refused = SessionFromJson(j);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("status"), std::string::npos) << refused.error().message();
  // Absence is not an error, unlike the wrong text above: a record without the field reads as
  // running.
  j.erase("status");
  auto missing = SessionFromJson(j);
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_EQ(missing->Status, SessionStatus::kRunning);
  // An active record is live and not ended.
  Session s = NewSessionRecord();
  for (SessionStatus status : kAll) {
    s.Status = status;
    EXPECT_EQ(s.Active(), !ShellEnded(status)) << status;
  }
  // Live is checked apart from the status: running alone does not make a record active once Live
  // is false.
  s.Live = false;
  s.Status = SessionStatus::kRunning;
  EXPECT_FALSE(s.Active());
}

}  // namespace
}  // namespace kivo::session
