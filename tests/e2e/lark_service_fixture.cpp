/*
 * Runs the service against the fake platform and gives tests short calls to look at both sides.
 * StartService launches the process with env_, waits for its port and its long connection, then
 * signs in and keeps the cookie that Call sends. Variables must therefore be added before the
 * start, and the API helpers need a started service. Sessions and output are read over HTTP, while
 * replies to chat messages are read from the requests the fake recorded. The renderer fixtures
 * differ only in the browser settings they add and in skipping when no renderer is found.
 */
#include "e2e/lark_service_fixture.h"

#include <signal.h>

#include <chrono>

namespace kivo::e2e {

using namespace std::chrono_literals;

// env_ takes its base URL from fake_, so fake_ must be declared before env_ in the class.
LarkServiceTest::LarkServiceTest()
    : env_{{"LARK_APP_ID", "cli_e2e"},
           {"LARK_APP_SECRET", "secret-e2e"},
           {"KIVO_LARK_OPEN_BASE_URL", fake_.BaseURL()},
           // No headless renderer here: the browser it names cannot start, so
           // the system's own is never launched with the network open. The
           // tests that read screens use the offline renderer below.
           {"CHROME_BIN", "/bin/false"}} {}

void LarkServiceTest::TearDown() {
  // A test may have stopped the service itself, or been skipped before starting it; kivo_ is null
  // then.
  if (kivo_) StopService();
}

void LarkServiceTest::AddEnv(const EnvMap& more) {
  for (const auto& [k, v] : more) env_[k] = v;
}

void LarkServiceTest::StartService() {
  // A restart keeps the port, and with it the instance folder in the sandbox that is named after
  // it.
  if (port_ == 0) port_ = FreePort();
  kivo_ = std::make_unique<KivoProcess>(box_, std::vector<std::string>{"--port", std::to_string(port_), "--no-open"},
                                        env_);
  ++starts_;
  ASSERT_TRUE(kivo_->WaitUntilAnswers(port_)) << kivo_->Stderr();
  // The fake counts connections over its whole life, so the second start waits for 2, not for a
  // new 1.
  ASSERT_TRUE(fake_.WaitForConnections(starts_, 20s)) << kivo_->Stderr();
  // The first start sets the password; later ones find it in the same sandbox and log in with it.
  Reply auth = starts_ == 1
                   ? Http(port_, "POST", "/api/settings/security/setup",
                          JsonDump(Json{{"password", kPassword}, {"confirm_password", kPassword}}))
                   : Http(port_, "POST", "/api/settings/security/login", JsonDump(Json{{"password", kPassword}}));
  ASSERT_EQ(auth.status, 200) << auth.body;
  cookie_ = CookieOf(auth);
}

void LarkServiceTest::StopService() {
  ASSERT_TRUE(kivo_->Signal(SIGTERM));
  // Demands an orderly exit: death by the SIGTERM itself would give 143 (128 + 15).
  EXPECT_EQ(kivo_->Wait(), 0) << kivo_->Stderr();
  kivo_.reset();
}

Reply LarkServiceTest::Call(const std::string& method, const std::string& target, const std::string& body) {
  return Http(port_, method, target, body, {{"Cookie", cookie_}});
}

Json LarkServiceTest::Sessions() { return ParseJson(Call("GET", "/api/sessions").body); }

Json LarkServiceTest::SessionOfChat(const std::string& chat) {
  Json found;
  // Polls because the session appears some time after the chat message was sent. found stays null
  // until a match, so a null result means that the wait ran out.
  WaitUntil([&] {
    for (const auto& s : Sessions()) {
      // A session without a chat has no such key: read it with a default.
      if (s.is_object() && s.value("lark_chat_id", std::string()) == chat) found = s;
    }
    return found.is_object();
  });
  return found;
}

std::string LarkServiceTest::SessionIDOfChat(const std::string& chat) {
  Json s = SessionOfChat(chat);
  return s.is_object() ? s["id"].get<std::string>() : std::string();
}

std::string LarkServiceTest::Output(const std::string& id) {
  Reply out = Call("GET", "/api/sessions/" + id + "/output");
  // Any other status reads as no output, which lets a polling caller simply try again.
  return out.status == 200 ? ParseJson(out.body)["content"].get<std::string>() : std::string();
}

std::vector<fakes::RecordedRequest> LarkServiceTest::RepliesTo(const std::string& message_id) {
  std::vector<fakes::RecordedRequest> out;
  for (const auto& r : fake_.Requests(kReplyRoute)) {
    // The route covers replies to all messages; comparing the full path keeps om_1 apart from
    // om_12.
    if (r.Path == "/open-apis/im/v1/messages/" + message_id + "/reply") out.push_back(r);
  }
  return out;
}

std::vector<std::string> LarkServiceTest::TextsRepliedTo(const std::string& message_id) {
  std::vector<std::string> out;
  for (const auto& r : RepliesTo(message_id)) {
    // The content field is JSON held in a string, hence two parses:
    // {"content":"{\"text\":\"hi\"}"} gives hi. Only for text replies, as get throws when there is
    // no text string.
    out.push_back(ParseJson(ParseJson(r.Body)["content"].get<std::string>())["text"].get<std::string>());
  }
  return out;
}

namespace {

EnvMap RendererEnv(const OfflineRenderer& renderer) {
  return {{"CHROME_BIN", renderer.chrome_bin()}, {"HEADLESS_SNAPSHOT_TIMEOUT_MS", OfflineRenderer::kStartWaitMs}};
}

}  // namespace

// The base constructor has already run, so this replaces its /bin/false as the browser.
RenderedLarkServiceTest::RenderedLarkServiceTest() { AddEnv(RendererEnv(renderer_)); }

void RenderedLarkServiceTest::SetUp() {
  // Skipping in SetUp keeps the test body from running, though TearDown still does.
  if (!renderer_.missing().empty()) GTEST_SKIP() << "no offline headless renderer: " << renderer_.missing();
}

void EitherRendererLarkServiceTest::SetUp() {
  // With a false parameter the test runs with the base fixture's browser that cannot start, so a
  // missing renderer does not skip it.
  if (!GetParam()) return;
  if (!renderer_.missing().empty()) GTEST_SKIP() << "no offline headless renderer: " << renderer_.missing();
  AddEnv(RendererEnv(renderer_));
}

std::string RendererRunName(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "Rendered" : "Unrendered";
}

}  // namespace kivo::e2e
