// The Codex transcript check: a completion counts only when the thread's one
// rollout file is a root command-line thread whose current turn is the
// reported one and started after the input was submitted.

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "agent/codex_transcript.h"
#include "common/timefmt.h"

namespace kivo::agent {
namespace {

// Writes rollout files as JSON lines and asks ValidateCodexCompletion whether a reported turn may
// count as done. Meta gives the first line with the thread's origin, Started the start of a turn,
// and WriteRollout stores both under a day folder of the test's home. Check passes the submission
// time and session record set in SetUp and returns the error text, empty for an accepted turn. The
// submission is fixed at 10:00:00Z, so the times in the lines place each turn before or after it.
const char kThread[] = "019a0b1c-2d3e-4f50-8a6b-7c8d9e0f1a2b";

class CodexTranscriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run at the same time apart. The folder is only
    // named here; WriteRollout creates it.
    home_ = std::filesystem::temp_directory_path() /
            ("kivo-rollout-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(home_);
    record_.LastAgentHome = home_.string();
    submitted_ = *ParseRFC3339("2026-03-01T10:00:00Z");
  }
  void TearDown() override { std::filesystem::remove_all(home_); }

  void WriteRollout(const std::string& day, const std::string& body, const std::string& thread = kThread) {
    const auto dir = home_ / "sessions/2026/03" / day;
    std::filesystem::create_directories(dir);
    // The date in the name does not follow the day folder, so writing the same thread under two
    // days gives two files of one name.
    std::ofstream(dir / ("rollout-2026-03-01T09-59-00-" + thread + ".jsonl")) << body;
  }

  // The extra text goes in as raw JSON members and must be valid as such. The id is always
  // kThread, whatever thread the file name carries.
  static std::string Meta(const std::string& extra = R"("source":"cli")") {
    return std::string(R"({"timestamp":"2026-03-01T09:59:00Z","type":"session_meta","payload":{"id":")") + kThread +
           "\"," + extra + "}}\n";
  }
  static std::string Started(const std::string& turn, const std::string& at) {
    return R"({"timestamp":")" + at + R"(","type":"event_msg","payload":{"type":"task_started","turn_id":")" + turn +
           "\"}}\n";
  }

  std::string Check(const std::string& turn, const std::string& thread = kThread) {
    Error err = ValidateCodexCompletion(thread, turn, submitted_, record_);
    return err ? err.message() : "";
  }

  std::filesystem::path home_;
  session::Session record_;
  TimePoint submitted_;
};

TEST_F(CodexTranscriptTest, TheCurrentTurnStartedAfterTheSubmissionIsAccepted) {
  // turn-1 starts 30 seconds before the submission and turn-2 one second after it. turn-2 is the
  // last to start and so the current one. The empty line between the records must be passed over.
  WriteRollout("01", Meta() + Started("turn-1", "2026-03-01T09:59:30Z") +
                         R"({"timestamp":"2026-03-01T09:59:40Z","type":"response_item","payload":{"type":"message"}})" +
                         "\n\n" + Started("turn-2", "2026-03-01T10:00:01Z"));
  EXPECT_EQ(Check("turn-2"), "");
  EXPECT_EQ(Check("turn-1"), "completion does not belong to the current submitted turn");
}

TEST_F(CodexTranscriptTest, ATurnContextWithANewTurnStartsThatTurn) {
  // turn-3 has no task_started line. Its turn_context names a turn other than the current turn-1,
  // which makes turn-3 current with a start at 10:00:05, after the submission.
  WriteRollout("01", Meta() + Started("turn-1", "2026-03-01T10:00:02Z") +
                         R"({"timestamp":"2026-03-01T10:00:03Z","type":"turn_context","payload":{"turn_id":"turn-1"}})" +
                         "\n" +
                         R"({"timestamp":"2026-03-01T10:00:05Z","type":"turn_context","payload":{"turn_id":"turn-3"}})" +
                         "\n");
  EXPECT_EQ(Check("turn-3"), "");
}

TEST_F(CodexTranscriptTest, ReportsThatCannotBeConfirmedAreRefused) {
  struct Case {
    const char* name;
    std::string meta;
    std::string turns;
    std::string thread;
    std::string want;
  };
  const std::string late = Started("turn-1", "2026-03-01T10:00:01Z");
  // A source that is a sub-agent object is refused even with the thread source "cli", and a parent
  // thread rules out an otherwise good "cli" source. The source "exec" passes because its thread
  // source is "user". The bad thread id gets its own message although a valid rollout for kThread
  // is there.
  const std::vector<Case> cases = {
      {"not a UUID", Meta(), late, "thread-1", "invalid thread identity"},
      {"a second before the submission", Meta(), Started("turn-1", "2026-03-01T09:59:59Z"), kThread,
       "completion does not belong to the current submitted turn"},
      {"a sub-agent", Meta(R"("source":{"subagent":"review"},"thread_source":"cli")"), late, kThread,
       "completion is not from a root CLI thread"},
      {"not the command line", Meta(R"("source":"vscode")"), late, kThread, "completion is not from a root CLI thread"},
      {"a child thread", Meta(R"("source":"cli","parent_thread_id":"p")"), late, kThread,
       "completion is not from a root CLI thread"},
      {"the user's thread source", Meta(R"("source":"exec","thread_source":"user")"), late, kThread, ""},
      {"no start", Meta(), "", kThread, "completion does not belong to the current submitted turn"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(home_);
    WriteRollout("01", c.meta + c.turns);
    EXPECT_EQ(Check("turn-1", c.thread), c.want) << c.name;
  }
}

TEST_F(CodexTranscriptTest, TheRolloutMustBeFoundExactlyOnce) {
  // Nothing has been written yet, so the home does not even exist. No match and two matches give
  // the same message.
  EXPECT_EQ(Check("turn-1"), "thread rollout unavailable or ambiguous");
  const std::string body = Meta() + Started("turn-1", "2026-03-01T10:00:01Z");
  WriteRollout("01", body);
  WriteRollout("02", body);
  EXPECT_EQ(Check("turn-1"), "thread rollout unavailable or ambiguous");
}

TEST_F(CodexTranscriptTest, WithoutARecordedHomeTheUsersCodexHomeIsRead) {
  const char* old = std::getenv("HOME");
  const std::string saved = old ? old : "";
  // An empty home in the record makes the check fall back to .codex below HOME, which therefore
  // has to point at the test's folder.
  record_.LastAgentHome = "";
  ::setenv("HOME", home_.c_str(), 1);
  // Moved for a moment so that WriteRollout writes below .codex.
  home_ /= ".codex";
  WriteRollout("01", Meta() + Started("turn-1", "2026-03-01T10:00:01Z"));
  // Set back because TearDown removes home_, and the whole folder has to go, not just .codex.
  home_ = home_.parent_path();
  EXPECT_EQ(Check("turn-1"), "");
  ::setenv("HOME", saved.c_str(), 1);
}

}  // namespace
}  // namespace kivo::agent
