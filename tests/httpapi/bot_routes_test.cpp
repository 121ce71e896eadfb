// The bots routes of a front over loopback with a bot service the test
// controls: the creation stream reaches the client line by line while the
// operation still runs, and further bots' fronts get their own paths.

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "httpapi/bot_service.h"
#include "test_front.h"

namespace kivo::httpapi {
namespace {

using testing::RawConnection;
using testing::TestFront;

// Checks that a bot's creation is reported to the client while it is still going on, and that a
// path below a bot's id reaches that bot's handler without the prefix. The service here makes the
// first point observable: CreateBot reports two stages, sets reported and then blocks on the
// shared mutex and condition until the test calls Release. The order is therefore fixed: send the
// request, wait for reported, read the progress lines, release, read the last line. The routing
// test uses only the handler and needs no release.
class GatedBots final : public BotService {
 public:
  Handler BotHandler(const std::string& id) override {
    // A null handler stands for an unknown bot, which the front answers with 404.
    if (id != "bot-a") return nullptr;
    return [](const Request& r, ResponseWriter& w) {
      // Echoes path, raw path and query, so the body shows exactly what the front passed on.
      w.header().Set("Content-Type", "text/plain");
      w.Write("bot-a saw " + r.path + " raw " + r.raw_path + " query " + r.raw_query);
    };
  }
  Result<BotConfig> CreateBot(const BotCreationContext& ctx, const BotConfig& bot) override {
    ReportBotCreationProgress(ctx, "checking_login", "正在检查登录状态…", "");
    ReportBotCreationProgress(ctx, "creating", "<&>", "cli_new");
    std::unique_lock lk(mu);
    reported = true;
    cv.notify_all();
    // Waiting gives up the mutex, which lets WaitReported and Release take it in the meantime.
    cv.wait(lk, [&] { return released; });
    // The name in the request selects the outcome, after both progress lines have been reported.
    if (bot.Name == "fail") return Error::New("创建失败");
    BotConfig out = bot;
    out.ID = "bot-new";
    return out;
  }
  Result<BotDeletion> DeleteBot(const Context&, const std::string&) override { return Error::New("unused"); }
  std::vector<BotConfig> ListBots() override { return {}; }
  Result<std::vector<FeishuApp>> ListFeishuApps(const BotCreationContext&) override {
    return std::vector<FeishuApp>{};
  }
  Result<BotDeletionPreview> PreviewBotDeletion(const Context&, const std::string&) override {
    return Error::New("unused");
  }
  Result<BotConfig> SaveBot(const Context&, const BotConfig&) override { return Error::New("unused"); }

  void Release() {
    std::lock_guard lk(mu);
    released = true;
    cv.notify_all();
  }
  // Returns at once if the report came earlier, since the flag is tested before waiting; false
  // after 20 seconds.
  bool WaitReported() {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(20), [&] { return reported; });
  }

  std::mutex mu;
  std::condition_variable cv;
  bool reported = false, released = false;
};

// Written by hand for the raw connection. The Accept header asks for the answer as a stream of
// JSON lines.
std::string StreamRequest(uint16_t port, const std::string& cookie, const std::string& body) {
  return "POST /api/bots/create HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nAccept: application/x-ndjson\r\nCookie: " + cookie +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(BotCreationStream, ProgressLinesReachTheClientBeforeTheOperationEnds) {
  struct Case {
    std::string name;
    std::string last;
  } cases[] = {
      {"ok", R"({"stage":"done","bot_id":"bot-new"})"},
      {"fail", R"({"stage":"error","error":"创建失败"})"},
  };
  for (const Case& c : cases) {
    // A new front and service for each case, because released stays true once it is set and would
    // let the second creation run through.
    TestFront front;
    auto bots = std::make_shared<GatedBots>();
    front.server().SetBotService(bots);
    RawConnection conn(front.Port());
    ASSERT_TRUE(conn.connected());
    ASSERT_TRUE(conn.Write(StreamRequest(front.Port(), front.Cookie(), R"({"name":")" + c.name + R"("})")));
    ASSERT_TRUE(bots->WaitReported());
    // Both progress lines are on the wire while the creation still waits.
    std::string head = conn.ReadUntil("cli_new");
    EXPECT_NE(head.find("HTTP/1.1 200"), std::string::npos) << head;
    EXPECT_NE(head.find("Content-Type: application/x-ndjson"), std::string::npos) << head;
    EXPECT_NE(head.find("Cache-Control: no-store"), std::string::npos) << head;
    EXPECT_NE(head.find("X-Accel-Buffering: no"), std::string::npos) << head;
    EXPECT_NE(head.find(R"({"stage":"checking_login","message":"正在检查登录状态…"})" "\n"), std::string::npos) << head;
    EXPECT_NE(head.find(R"({"stage":"creating","message":"\u003c\u0026\u003e","app_id":"cli_new"})" "\n"),
              std::string::npos)
        << head;
    // The operation is still held, so a final line at this point would mean that it was not waited
    // for.
    EXPECT_EQ(head.find("\"stage\":\"done\""), std::string::npos) << head;
    bots->Release();
    std::string all = conn.ReadUntil(c.last);
    EXPECT_NE(all.find(c.last + "\n"), std::string::npos) << c.name << ": " << all;
  }
}

TEST(BotRouting, AFurtherBotsFrontSeesThePathAfterItsId) {
  TestFront front;
  front.server().SetBotService(std::make_shared<GatedBots>());
  // The id needs a slash after it: "/bots/bot-a/" gives the handler "/", while "/bots/bot-a" is
  // not found. The double slash of an empty id is answered with a redirect.
  struct Case {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"/bots/bot-a/api/sessions?x=1", 200, "bot-a saw /api/sessions raw /api/sessions query x=1"},
      {"/bots/bot-a/", 200, "bot-a saw / raw / query "},
      {"/bots/bot-a", 404, "404 page not found\n"},
      {"/bots/bot-b/", 404, "404 page not found\n"},
      {"/bots//x", 301, ""},
  };
  for (const Case& c : cases) {
    auto r = testing::Get(front.Port(), c.target, {{"Cookie", front.Cookie()}});
    EXPECT_EQ(r.status, c.status) << c.target;
    // For the redirect only the status matters; its body is not compared.
    if (c.status != 301) {
      EXPECT_EQ(r.body, c.body) << c.target;
    }
  }
}

}  // namespace
}  // namespace kivo::httpapi
