// The hook modes as the agents run them: the real executable, its input on
// standard input or as its last argument, and a loopback recorder in the
// place of the service.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "agent/hook_mode.h"
#include "agent/notify_route.h"
#include "agent/managed_notify.h"
#include "agent/toml_notify.h"
#include "common/base64.h"
#include "common/json.h"
#include "common/process.h"
#include "loopback_recorder.h"
#include "kivo_test_paths.h"

namespace kivo::agent {
namespace {

using testing::LoopbackRecorder;

// Starts the built executable once per Run with a prepared environment, then judges it by exit
// status, standard error and the requests that a LoopbackRecorder received. A turn end reaches the
// service as one POST; events that do not qualify, bad input and failed posts leave at most a line
// on standard error. The exit status is 0 in each of these cases, so the tests tell them apart by
// the log text and by the recorded requests. Viruz tests first lay out checkpoint files, and Codex
// tests pass the payload as the last argument.
const char kSession[] = "0c7a4a52-1f0e-4d8e-9b7a-2f2b8c1d9e01";
// Appears three times in a valid checkpoint: as the value in latest.json, as the name of the file
// beside it and as the id inside that file.
const char kCheckpoint[] = "5d1e2c3b-4a59-4678-9abc-def012345678";

// The status starts at -1 so that a process that could not be run does not pass for one that
// exited with 0.
struct HookRun {
  int status = -1;
  std::string err;
};

class HookModeTest : public ::testing::Test {
 protected:
  // The process id and the test name keep tests that run in parallel apart. The directory is
  // cleared first because a process id can come round again after a run that was cut short.
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("kivo-hook-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "home");
    std::filesystem::create_directories(root_ / "kivo");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // Takes env by value because it appends its own three entries. Tests must put their files under
  // home and never under kivo, since the check at the end wants that directory empty.
  HookRun Run(std::vector<std::string> args, const std::string& input, std::vector<std::string> env) {
    ProcessOptions opts;
    opts.argv = {std::string(KIVO_BINARY_DIR) + "/src/app/kivo"};
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    env.push_back("HOME=" + (root_ / "home").string());
    env.push_back("KIVO_HOME=" + (root_ / "kivo").string());
    env.push_back("PATH=/usr/bin:/bin");
    opts.env = env;
    opts.stdin_data = input;
    // Has to stay above the hook's own time limit for a post, or the test of the silent service
    // would end here instead of at that limit.
    opts.timeout = std::chrono::seconds(20);
    auto r = RunProcess(opts);
    // EXPECT and not ASSERT: the fatal form returns without a value and does not compile in a
    // function that returns one.
    EXPECT_TRUE(r.ok());
    HookRun out;
    if (r.ok()) {
      out.status = r->exit_code;
      out.err = r->err;
    }
    // A hook process never opens the service's log or any file of its own.
    EXPECT_TRUE(std::filesystem::is_empty(root_ / "kivo")) << "files written under KIVO_HOME";
    return out;
  }

  // The slash after the address and the blanks around the token are deliberate: requests must
  // still show a path with a single leading slash and the token "tok-7".
  std::vector<std::string> SessionEnv(const LoopbackRecorder& rec) {
    return {"KIVO_API_URL=" + rec.base() + "/", "KIVO_SESSION_ID=sess-7", "KIVO_SESSION_TOKEN= tok-7 "};
  }

  // The stream is a temporary, so the file is flushed and closed at the end of the statement,
  // before a hook process can read it.
  void WriteFile(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }

  std::filesystem::path root_;
};

TEST_F(HookModeTest, ClaudeStopInputIsPostedByteForByteWithTheSessionToken) {
  LoopbackRecorder rec;
  // The uneven spaces and the line break would be lost if the input were parsed and written out
  // again, so an equal body proves that the bytes were passed on as they came.
  const std::string input =
      "{ \"hook_event_name\": \"Stop\", \"session_id\": \"abc\",\n  \"last_assistant_message\": \"done <ok>\" }";
  HookRun run = Run({"--claude-stop"}, input, SessionEnv(rec));
  EXPECT_EQ(run.status, 0) << run.err;
  auto reqs = rec.Requests();
  ASSERT_EQ(reqs.size(), 1u) << run.err;
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/api/sessions/sess-7/hook/turn-ended");
  EXPECT_EQ(reqs[0].headers["content-type"], "application/json");
  EXPECT_EQ(reqs[0].headers["x-kivo-agent-token"], "tok-7");
  EXPECT_EQ(reqs[0].body, input);
}

TEST_F(HookModeTest, NothingIsSentForOtherEventsBadInputOrWithoutAnEndpoint) {
  LoopbackRecorder rec;
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> env;
    std::string logged;  // empty: nothing logged
  };
  // The oversized input is one byte over the limit and all blanks, which is not JSON either; the
  // message expected is the one on size. In the last case the token is blank, which counts as no
  // endpoint and is not logged as a failure.
  const std::vector<Case> cases = {
      {"other event", R"({"hook_event_name":"SubagentStop","last_assistant_message":"x"})", SessionEnv(rec), ""},
      {"not JSON", "{oops", SessionEnv(rec), "Claude Stop callback failed: parse Claude Stop hook input:"},
      {"too large", std::string(kClaudeStopInputLimit + 1, ' '), SessionEnv(rec),
       "Claude Stop callback failed: Claude Stop hook input exceeds 1 MiB"},
      {"no token", R"({"hook_event_name":"Stop","last_assistant_message":"x"})",
       {"KIVO_API_URL=" + rec.base(), "KIVO_SESSION_ID=sess-7", "KIVO_SESSION_TOKEN=  "}, ""},
  };
  for (const auto& c : cases) {
    HookRun run = Run({"--claude-stop"}, c.input, c.env);
    EXPECT_EQ(run.status, 0) << c.name;
    // An empty text is found in any string, so silence needs its own comparison; a search would
    // pass whatever was logged.
    if (c.logged.empty()) {
      EXPECT_EQ(run.err, "") << c.name;
    } else {
      EXPECT_NE(run.err.find(c.logged), std::string::npos) << c.name << ": " << run.err;
    }
  }
  // One recorder serves all the cases, so a request from any of them shows up here.
  EXPECT_TRUE(rec.Requests().empty());
}

TEST_F(HookModeTest, ViruzReplyIsReadFromTheLatestCheckpoint) {
  LoopbackRecorder rec;
  const auto dir = root_ / "home/.viruz/checkpoints" / kSession;
  WriteFile(dir / "latest.json", std::string("{\"latest\":\"") + kCheckpoint + "\"}");
  // The checkpoint names the session and itself, matching the directory and the file name. The
  // reply is the last message: its text parts are joined by a line break, the image part is
  // skipped although it has a text, and the empty tool_calls list does not count as a call.
  Json cp = {{"config", {{"configurable", {{"thread_id", kSession}}}}},
             {"checkpoint",
              {{"id", kCheckpoint},
               {"channel_values",
                {{"messages",
                  Json::array({Json{{"type", "human"}, {"content", "hi"}},
                               Json{{"type", "ai"},
                                    {"content", Json::array({Json{{"type", "text"}, {"text", "first"}},
                                                             Json{{"type", "image"}, {"text", "skip"}},
                                                             Json{{"type", "text"}, {"text", "second"}}})},
                                    {"tool_calls", Json::array()}}})}}}}}};
  WriteFile(dir / (std::string(kCheckpoint) + ".json"), JsonDump(cp));
  // The empty last_assistant_message is what sends the hook to the checkpoint in transcript_path.
  const std::string input = std::string("{\"session_id\":\"") + kSession + "\",\"transcript_path\":\"" +
                            dir.string() + "\",\"hook_event_name\":\"Stop\",\"stop_hook_active\":false," +
                            "\"last_assistant_message\":\"\",\"extra\":{\"b\":1,\"a\":[1,2]}}";
  HookRun run = Run({"--claude-stop"}, input, SessionEnv(rec));
  EXPECT_EQ(run.status, 0);
  auto reqs = rec.Requests();
  ASSERT_EQ(reqs.size(), 1u) << run.err;
  // With the reply filled in, the event is written anew: the top-level keys come out sorted, while
  // the object under "extra" keeps its own order, b before a.
  EXPECT_EQ(reqs[0].body, std::string("{\"extra\":{\"b\":1,\"a\":[1,2]},\"hook_event_name\":\"Stop\",") +
                              "\"last_assistant_message\":\"first\\nsecond\",\"session_id\":\"" + kSession +
                              "\",\"stop_hook_active\":false,\"transcript_path\":\"" + dir.string() + "\"}");
}

TEST_F(HookModeTest, ViruzCheckpointsThatDoNotQualifySendNothing) {
  LoopbackRecorder rec;
  struct Case {
    const char* name;
    std::string dirSession;  // the transcript directory's name
    Json lastMessage;
    std::string logged;
  };
  // A reply that would qualify, so the first case can fail for nothing but its session.
  const Json plainAI = {{"type", "ai"}, {"content", "reply"}};
  const std::vector<Case> cases = {
      {"other session", "11111111-2222-3333-4444-555555555555", plainAI,
       "Viruz transcript does not match the event session"},
      {"tool calls", kSession, Json{{"type", "ai"}, {"content", "x"}, {"tool_calls", Json::array({Json{{"id", 1}}})}},
       "Viruz checkpoint has no final assistant reply"},
      {"human last", kSession, Json{{"type", "human"}, {"content", "x"}}, "Viruz checkpoint has no final assistant reply"},
      {"blank reply", kSession, Json{{"type", "ai"}, {"content", "  "}}, "Viruz final assistant reply is empty"},
      {"odd content", kSession, Json{{"type", "ai"}, {"content", 42}}, "decode Viruz assistant content:"},
  };
  for (const auto& c : cases) {
    // Each case gets a folder of its own, so no checkpoint is left over from the one before. The
    // folder is not under .viruz, and the later cases still get as far as their last message.
    const auto dir = root_ / "home/cp" / c.name / c.dirSession;
    WriteFile(dir / "latest.json", std::string("{\"latest\":\"") + kCheckpoint + "\"}");
    // The thread id follows the directory, so in the first case the checkpoint agrees with its
    // folder and only the session of the event differs.
    Json cp = {{"config", {{"configurable", {{"thread_id", c.dirSession}}}}},
               {"checkpoint", {{"id", kCheckpoint}, {"channel_values", {{"messages", Json::array({c.lastMessage})}}}}}};
    WriteFile(dir / (std::string(kCheckpoint) + ".json"), JsonDump(cp));
    // Here last_assistant_message is missing altogether, which leads to the checkpoint just as an
    // empty one does.
    const std::string input = std::string("{\"hook_event_name\":\"Stop\",\"session_id\":\"") + kSession +
                              "\",\"transcript_path\":\"" + dir.string() + "\"}";
    HookRun run = Run({"--claude-stop"}, input, SessionEnv(rec));
    EXPECT_EQ(run.status, 0) << c.name;
    EXPECT_NE(run.err.find(c.logged), std::string::npos) << c.name << ": " << run.err;
  }
  EXPECT_TRUE(rec.Requests().empty());
}

TEST_F(HookModeTest, CodexNotifyGoesToTheRouteFileAndNeverToTheEnvironment) {
  LoopbackRecorder route_target;
  LoopbackRecorder env_target;
  // The slash in the session id is there to test the escaping in the request path.
  auto path = WriteNotifyRoute((root_ / "home/routes").string(), route_target.base(), "sess/9", "tok-9");
  ASSERT_TRUE(path.ok());
  const std::string payload =
      R"({"type":"agent-turn-complete","thread-id":"t","turn-id":"u","last-assistant-message":"all done"})";
  // The option is given twice and the later file wins; the first path does not lead to a route.
  // The environment holds a complete endpoint too, which would receive the post if the route file
  // were not preferred.
  HookRun run = Run({"--codex-notify", "--route-file", "/nowhere", "--route-file", *path, payload}, "",
                    SessionEnv(env_target));
  EXPECT_EQ(run.status, 0);
  auto reqs = route_target.Requests();
  ASSERT_EQ(reqs.size(), 1u) << run.err;
  // The slash of "sess/9" is sent as %2F, so the id stays one segment of the path.
  EXPECT_EQ(reqs[0].path, "/api/sessions/sess%2F9/hook/turn-ended");
  EXPECT_EQ(reqs[0].headers["x-kivo-agent-token"], "tok-9");
  EXPECT_EQ(reqs[0].body, payload);
  EXPECT_TRUE(env_target.Requests().empty());
}

TEST_F(HookModeTest, CodexNotifyRefusalsAreLoggedAndTheProcessStillSucceeds) {
  LoopbackRecorder rec;
  const std::string complete = R"({"type":"agent-turn-complete","last-assistant-message":"x"})";
  // A route whose token is empty. It must be refused and not completed from the environment, which
  // holds a valid token in this test.
  const std::string incomplete = (root_ / "home/incomplete.json").string();
  WriteFile(incomplete, "{\"url\":\"" + rec.base() + "\",\"session_id\":\"sess-7\",\"token\":\"\"}");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string logged;
  };
  // The last argument is always taken as the payload. After "--route-file" that leaves the option
  // with no value, hence the invalid invocation. In the metadata case the assistant message is
  // itself a JSON object with a title, and such a turn is dropped without a log line.
  const std::vector<Case> cases = {
      {"no payload", {"--codex-notify"}, "missing Codex notify payload"},
      {"option without value", {"--codex-notify", "--route-file", complete}, "invalid Codex notify invocation"},
      {"unknown option", {"--codex-notify", "--bogus", "x", complete}, "invalid Codex notify option"},
      {"route without token", {"--codex-notify", "--route-file", incomplete, complete}, "incomplete notify route"},
      {"unparsable payload", {"--codex-notify", "{"}, "parse Codex notify payload:"},
      {"metadata turn", {"--codex-notify", R"({"type":"agent-turn-complete","last-assistant-message":"{\"title\":\"t\"}"})"},
       ""},
      {"other type", {"--codex-notify", R"({"type":"approval-requested"})"}, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    // The environment has a working endpoint in each case, so a missing request comes from the
    // refusal and not from having nowhere to post.
    HookRun run = Run(args, "", SessionEnv(rec));
    EXPECT_EQ(run.status, 0) << c.name;
    if (c.logged.empty()) {
      EXPECT_EQ(run.err, "") << c.name;
    } else {
      EXPECT_NE(run.err.find("Codex notify callback failed: " + c.logged), std::string::npos)
          << c.name << ": " << run.err;
    }
  }
  EXPECT_TRUE(rec.Requests().empty());
}

TEST_F(HookModeTest, ThePreviousNotifyProgramRunsDetachedForEveryPayload) {
  LoopbackRecorder rec;
  const auto marker = root_ / "home/forwarded.txt";
  const std::string script = (root_ / "home/prev.sh").string();
  // The script records its first two arguments with a bar between them, which shows both what was
  // passed and in which order.
  WriteFile(script, "#!/bin/sh\nprintf '%s|%s' \"$1\" \"$2\" > '" + marker.string() + "'\n");
  ::chmod(script.c_str(), 0755);
  Json prev = Json::array({script, "--flag"});
  // The earlier command travels as a JSON list in base64, so its words, whatever quotes or blanks
  // they hold, fit into one argument.
  const std::string encoded = base64::Encode(JsonDump(prev), base64::Alphabet::URL, false);
  // This type is not posted to the service, as the empty recorder confirms at the end, yet it must
  // still reach the earlier program.
  const std::string payload = R"({"type":"approval-requested"})";
  HookRun run = Run({"--codex-notify", "--forward-base64", encoded, payload}, "", SessionEnv(rec));
  EXPECT_EQ(run.status, 0) << run.err;
  std::string got;
  // The hook does not wait for the detached program, so the file may appear after Run has
  // returned. The loop looks up to 200 times at 20 ms, about 4 seconds, and stops at the first
  // text it reads.
  for (int i = 0; i < 200 && got.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::ifstream in(marker);
    std::getline(in, got);
  }
  // The payload is added after the program's own arguments: "--flag" comes first, then the JSON
  // unchanged.
  EXPECT_EQ(got, "--flag|" + payload);
  EXPECT_TRUE(rec.Requests().empty());
}

TEST_F(HookModeTest, TheEndpointComesFromTheOlderVariablesWhereTheNewOnesAreUnset) {
  LoopbackRecorder rec;
  const std::string payload = R"({"type":"agent-turn-complete","last-assistant-message":"ok"})";
  // Each variable is looked up for itself. The address is set under its older name alone and is
  // taken from there, while the session and the token are set under both and the KIVO ones win.
  HookRun run = Run({"--codex-notify", payload}, "",
                    {"WENDLE_HOOK_URL=" + rec.base(), "KIVO_SESSION_ID=sess-3", "KIVO_SESSION_TOKEN=tok-3",
                     "WENDLE_SESSION_ID=sess-other", "WENDLE_HOOK_TOKEN=tok-other"});
  EXPECT_EQ(run.status, 0);
  auto reqs = rec.Requests();
  ASSERT_EQ(reqs.size(), 1u) << run.err;
  EXPECT_EQ(reqs[0].path, "/api/sessions/sess-3/hook/turn-ended");
  EXPECT_EQ(reqs[0].headers["x-kivo-agent-token"], "tok-3");
}

TEST_F(HookModeTest, AServiceThatNeverAnswersEndsThePostAtItsTimeLimit) {
  // A socket that listens but never accepts: the connection is made, the
  // answer never comes.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zeroing leaves the port at 0, so the system picks a free one; getsockname then reads it back
  // for the address given to the hook.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The kernel completes connections from the backlog without an accept, so the hook connects and
  // sends, then waits for an answer.
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string base = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  HookRun run = Run({"--claude-stop"}, R"({"hook_event_name":"Stop","last_assistant_message":"x"})",
                    {"KIVO_API_URL=" + base, "KIVO_SESSION_ID=sess-1", "KIVO_SESSION_TOKEN=t"});
  ::close(fd);
  EXPECT_EQ(run.status, 0);
  // Just the prefix is compared, so the test does not depend on how the time limit is worded.
  EXPECT_NE(run.err.find("Claude Stop callback failed: "), std::string::npos) << run.err;
}

TEST_F(HookModeTest, ARefusingServiceIsLoggedWithItsStatus) {
  LoopbackRecorder rec(401);
  HookRun run = Run({"--claude-stop"}, R"({"hook_event_name":"Stop","last_assistant_message":"x"})", SessionEnv(rec));
  EXPECT_EQ(run.status, 0);
  // Exactly one request: a refusal is not tried again.
  EXPECT_EQ(rec.Requests().size(), 1u);
  EXPECT_NE(run.err.find("Claude Stop callback failed: Kivo notify callback returned HTTP 401"), std::string::npos)
      << run.err;
}

}  // namespace
}  // namespace kivo::agent
