// The terminal WebSocket against a real session: a real bash on a real
// pseudo-terminal, typed into and resized over a Beast WebSocket client.

#include <algorithm>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "common/json.h"
#include "session_front.h"
#include "ws_test_client.h"

namespace kivo::httpapi::testing {
namespace {

using session::testing::Marker;
using session::testing::MarkerCommand;

class WsBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    id_ = front_.CreateSession("viewers");
    ASSERT_FALSE(id_.empty());
  }

  std::unique_ptr<WsClient> Open(bool headless = false, WsClient::HeaderList extra = {}) {
    extra.emplace_back("Cookie", front_.Cookie());
    std::string target = "/api/sessions/" + id_ + "/ws" + (headless ? "?headless=1" : "");
    ClientResponse refusal;
    auto c = WsClient::Connect(front_.Port(), target, extra, &refusal);
    EXPECT_TRUE(c) << refusal.status << " " << refusal.body << " " << refusal.error;
    return c;
  }

  // Every write the shell's terminal got, set-up lines included.
  std::vector<std::string> TerminalWrites() {
    return front_.env().launcher->TerminalAt(0)->Writes();
  }

  std::shared_ptr<session::RuntimeSession> Runtime() { return front_.manager().GetRuntime(id_); }

  // Returns once the viewer (the only one of its kind) is subscribed: it got
  // a snapshot request and answered it.
  void WaitSubscribed(WsClient& c);

  SessionFront front_;
  std::string id_;
};

// Reads until a snapshot request arrives; its parsed message, or null.
Json NextSnapshotRequest(WsClient& c) {
  WsMessage m;
  while (c.Read(m)) {
    if (m.binary) continue;
    auto j = JsonParse(m.data);
    if (j.ok() && (*j)["type"] == "snapshot_request") return *j;
  }
  return Json();
}

std::string SnapshotReply(const std::string& request_id, const std::string& screen,
                          const std::string& source) {
  Json j = Json::object();
  j["type"] = "snapshot";
  j["request_id"] = request_id;
  j["data"] = screen;
  j["source"] = source;
  return JsonDump(j);
}

// The runtime asking its renderers for the screen, on a thread of its own as
// the card engine would. A viewer subscribes only after its first messages
// went out, so until it has, there is nobody to ask and the runtime answers
// at once: ask again until a renderer got the request.
std::future<bool> AskForScreen(const std::shared_ptr<session::RuntimeSession>& rt) {
  return std::async(std::launch::async, [rt] {
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < until) {
      if (rt->RequestFreshSnapshot(kPatience)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  });
}

void WsBridge::WaitSubscribed(WsClient& c) {
  auto asked = AskForScreen(Runtime());
  Json req = NextSnapshotRequest(c);
  ASSERT_TRUE(req.is_object());
  ASSERT_TRUE(c.WriteText(SnapshotReply(req["request_id"], "subscribed", "dom")));
  ASSERT_TRUE(asked.get());
}

TEST_F(WsBridge, TypedInputComesBackAsOutput) {
  auto viewer = Open();
  ASSERT_TRUE(viewer);
  WsMessage first;
  ASSERT_TRUE(viewer->Read(first));
  EXPECT_TRUE(first.binary) << "a browser viewer starts with the output so far";

  ASSERT_TRUE(viewer->WriteText(InputMessage(MarkerCommand("typed", 40, 2))));
  EXPECT_TRUE(viewer->ReadOutputUntil(Marker("typed", 40, 2)));
  EXPECT_TRUE(viewer->texts().empty()) << "a browser viewer never gets size messages";

  // A second viewer joins with everything the first one saw.
  auto late = Open();
  ASSERT_TRUE(late);
  WsMessage snapshot;
  ASSERT_TRUE(late->Read(snapshot));
  EXPECT_TRUE(snapshot.binary);
  EXPECT_NE(snapshot.data.find(Marker("typed", 40, 2)), std::string::npos);
}

TEST_F(WsBridge, ABrowserResizesTheTerminalAndHeadlessViewersHearOfIt) {
  auto headless = Open(true);
  ASSERT_TRUE(headless);
  WsMessage m;
  ASSERT_TRUE(headless->Read(m));
  EXPECT_FALSE(m.binary);
  EXPECT_EQ(m.data, R"({"cols":120,"rows":36,"type":"terminal_resize"})");
  ASSERT_TRUE(headless->Read(m));
  EXPECT_TRUE(m.binary) << "then the output so far";
  WaitSubscribed(*headless);

  auto browser = Open();
  ASSERT_TRUE(browser);
  ASSERT_TRUE(browser->WriteText(ResizeMessage(100, 30)));
  ASSERT_TRUE(browser->WriteText(InputMessage("stty size; " + MarkerCommand("size", 1, 1))));
  ASSERT_TRUE(browser->ReadOutputUntil(Marker("size", 1, 1)));
  EXPECT_NE(browser->output().find("30 100"), std::string::npos) << browser->output();

  const std::string change = R"({"cols":100,"rows":30,"type":"terminal_resize"})";
  auto heard = [&] {
    const auto& t = headless->texts();
    return std::find(t.begin(), t.end(), change) != t.end();
  };
  while (!heard() && headless->Read(m)) {
  }
  EXPECT_TRUE(heard());

  // A message whose numbers do not fit is dropped whole; the connection stays.
  ASSERT_TRUE(browser->WriteText(R"({"type":"resize","cols":-1,"rows":25})"));
  ASSERT_TRUE(browser->WriteText(R"({"type":"resize","cols":90.5,"rows":25})"));
  ASSERT_TRUE(browser->WriteText(InputMessage("stty size; " + MarkerCommand("again", 2, 2))));
  ASSERT_TRUE(browser->ReadOutputUntil(Marker("again", 2, 2)));
  const std::string tail = browser->output().substr(browser->output().find(Marker("size", 1, 1)));
  EXPECT_NE(tail.find("30 100"), std::string::npos) << tail;
  EXPECT_EQ(tail.find("25 "), std::string::npos) << tail;
}

TEST_F(WsBridge, TheTerminalsOwnRepliesNeverReachTheShell) {
  auto viewer = Open();
  ASSERT_TRUE(viewer);
  const std::string esc = "\x1b";
  ASSERT_TRUE(viewer->WriteText(InputMessage(esc + "[24;80R")));
  ASSERT_TRUE(viewer->WriteText(InputMessage(esc + "[?1;2c" + esc + "]11;rgb:0000/0000/0000\x07")));
  ASSERT_TRUE(viewer->WriteText(
      InputMessage("echo fil" + esc + "[12;40Rter-$((3+4))" + esc + "[0n\r")));
  ASSERT_TRUE(viewer->ReadOutputUntil("filter-7"));

  bool typed = false;
  for (const std::string& w : TerminalWrites()) {
    EXPECT_EQ(w.find(esc + "["), std::string::npos) << "reply reached the shell: " << w;
    EXPECT_EQ(w.find(esc + "]"), std::string::npos) << "reply reached the shell: " << w;
    typed = typed || w == "echo filter-$((3+4))\r";
  }
  EXPECT_TRUE(typed);
}

// A headless renderer only reads the screen: its input and resizes are
// ignored. Its messages are handled in order, so once its closing handshake
// is through, everything it sent before has been dealt with.
TEST_F(WsBridge, HeadlessViewersCannotTypeOrResize) {
  auto headless = Open(true);
  ASSERT_TRUE(headless);
  ASSERT_TRUE(headless->WriteText(InputMessage(MarkerCommand("ghost", 5, 5))));
  ASSERT_TRUE(headless->WriteText(ResizeMessage(100, 30)));
  ASSERT_TRUE(headless->WriteText(R"({"type":"submit","data":"echo ghost"})"));
  headless->CloseNormally();

  auto browser = Open();
  ASSERT_TRUE(browser);
  ASSERT_TRUE(browser->WriteText(InputMessage("stty size; " + MarkerCommand("real", 1, 2))));
  ASSERT_TRUE(browser->ReadOutputUntil(Marker("real", 1, 2)));
  EXPECT_EQ(browser->output().find(Marker("ghost", 5, 5)), std::string::npos);
  EXPECT_NE(browser->output().find("36 120"), std::string::npos) << browser->output();
  for (const std::string& w : TerminalWrites()) EXPECT_EQ(w.find("ghost"), std::string::npos) << w;
}

TEST_F(WsBridge, OnlyPagesOfThisOriginMayConnect) {
  const std::string self = "127.0.0.1:" + std::to_string(front_.Port());
  struct Case {
    std::string origin;  // "" sends none
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"", true},
      {"http://" + self, true},
      {"HTTP://" + self, true},
      {"http://evil.example", false},
      {"null", false},
      {"http://127.0.0.1:1", false},
      {"http://" + self + ".evil.example", false},
      {"http://evil.example/?next=http://" + self, false},
  };
  for (const auto& c : cases) {
    WsClient::HeaderList headers = {{"Cookie", front_.Cookie()}};
    if (!c.origin.empty()) headers.emplace_back("Origin", c.origin);
    ClientResponse refusal;
    auto conn = WsClient::Connect(front_.Port(), "/api/sessions/" + id_ + "/ws", headers, &refusal);
    EXPECT_EQ(conn != nullptr, c.accepted) << c.origin;
    if (!c.accepted) {
      EXPECT_EQ(refusal.status, 403) << c.origin;
      // Refused by the front's origin check, before the upgrade is looked at.
      EXPECT_EQ(refusal.body, "{\"error\":\"请求来源不被允许\"}\n") << c.origin;
    }
  }
}

// A viewer whose connection went away leaves the session at once, without
// waiting for output that would fail to reach it.
TEST_F(WsBridge, AViewerThatGoesAwayIsDroppedAtOnce) {
  auto gone = Open();
  auto stays = Open();
  ASSERT_TRUE(gone && stays);
  WsMessage m;
  ASSERT_TRUE(gone->Read(m));
  gone->HalfClose();
  EXPECT_TRUE(gone->ReadUntilClosed()) << "the service ends the connection of a viewer that left";

  ASSERT_TRUE(stays->WriteText(InputMessage(MarkerCommand("still", 3, 3))));
  EXPECT_TRUE(stays->ReadOutputUntil(Marker("still", 3, 3)));
}

TEST_F(WsBridge, ASessionThatEndsClosesItsViewers) {
  auto browser = Open();
  auto headless = Open(true);
  ASSERT_TRUE(browser && headless);
  ASSERT_TRUE(browser->WriteText(InputMessage(MarkerCommand("bye", 9, 9) + "exit\r")));
  EXPECT_TRUE(browser->ReadUntilClosed());
  EXPECT_TRUE(headless->ReadUntilClosed());
  // Everything the shell wrote before it ended reached both, before the close.
  EXPECT_NE(browser->output().find(Marker("bye", 9, 9)), std::string::npos) << browser->output();
  EXPECT_NE(headless->output().find(Marker("bye", 9, 9)), std::string::npos) << headless->output();
  EXPECT_TRUE(front_.env().ended.WaitFor(id_));
  EXPECT_EQ(front_.Call("GET", "/api/sessions/" + id_ + "/ws").status, 404);
}

TEST_F(WsBridge, SnapshotRepliesReachTheSessionWithTheirSource) {
  session::testing::ScopedEnv debug("KIVO_E2E_DEBUG", std::nullopt);
  session::testing::ScopedEnv fallback("WENDLE_E2E_DEBUG", "1");
  auto viewer = Open();
  ASSERT_TRUE(viewer);
  auto asked = AskForScreen(Runtime());
  Json req = NextSnapshotRequest(*viewer);
  ASSERT_TRUE(req.is_object());
  const std::string rid = req["request_id"];
  EXPECT_EQ(rid.rfind("snapshot-" + id_ + "-", 0), 0u) << rid;
  Json reply = JsonParse(SnapshotReply("  " + rid + " ", "SCREEN one\nline two", "buffer")).value();
  reply["continuity_version"] = 2;
  reply["render_epoch"] = 9;
  reply["buffer_type"] = " Normal";
  reply["cursor_line"] = 3;
  ASSERT_TRUE(viewer->WriteText(JsonDump(reply)));
  EXPECT_TRUE(asked.get());

  ClientResponse res = front_.Call("GET", "/api/sessions/" + id_ + "/current-round?debug=1");
  ASSERT_EQ(res.status, 200) << res.body;
  Json dbg = JsonParse(res.body).value();
  EXPECT_EQ(dbg["current_snapshot"], "SCREEN one\nline two");
  EXPECT_EQ(dbg["current_source"],
            "browser:buffer;continuity_version=2;render_epoch=9;buffer_type=normal;"
            "buffer_at_capacity=false;anchor_guard_active=false;anchor_guard_line=0;cursor_line=3");
  ClientResponse cached = front_.Call("GET", "/api/sessions/" + id_ + "/current-round?fresh=0");
  ASSERT_EQ(cached.status, 200);
  EXPECT_TRUE(JsonParse(cached.body).value().contains("content"));
  EXPECT_EQ(front_.Call("POST", "/api/sessions/" + id_ + "/current-round").status, 405);
  EXPECT_EQ(front_.Call("GET", "/api/sessions/sess-404/current-round").status, 404);
  // Sessions are revived by the chat messages that reach them; no debug route does it.
  EXPECT_EQ(front_.Call("POST", "/api/sessions/" + id_ + "/revive").status, 404);
}

TEST_F(WsBridge, TheRoundRouteIsAbsentWithoutTheDebugSwitch) {
  session::testing::ScopedEnv debug("KIVO_E2E_DEBUG", "0");
  session::testing::ScopedEnv fallback("WENDLE_E2E_DEBUG", std::nullopt);
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/sessions/" + id_ + "/current-round?debug=1"}, {"POST", "/api/sessions/" + id_ + "/revive"}}) {
    ClientResponse res = front_.Call(method, target);
    EXPECT_EQ(res.status, 404) << target;
    EXPECT_EQ(res.body, "404 page not found\n") << target;
  }
}

TEST_F(WsBridge, AHeadlessRendererAnswersSnapshotRequests) {
  auto headless = Open(true);
  ASSERT_TRUE(headless);
  auto asked = AskForScreen(Runtime());
  Json req = NextSnapshotRequest(*headless);
  ASSERT_TRUE(req.is_object());
  ASSERT_TRUE(headless->WriteText(SnapshotReply(req["request_id"], "HEADLESS SCREEN", "  ")));
  EXPECT_TRUE(asked.get());
  Json dbg = Runtime()->CurrentRoundDebug();
  EXPECT_EQ(dbg["current_snapshot"], "HEADLESS SCREEN");
  EXPECT_EQ(dbg["current_source"], "headless:unknown");
}

// A viewer that leaves while a snapshot request waits on it hands the request
// on at once, so the asker is not left waiting for a reply that cannot come.
TEST_F(WsBridge, AViewerThatLeavesHandsItsSnapshotRequestOn) {
  auto first = Open();
  ASSERT_TRUE(first);
  auto asked = AskForScreen(Runtime());
  Json req = NextSnapshotRequest(*first);
  ASSERT_TRUE(req.is_object());

  auto second = Open();
  ASSERT_TRUE(second);
  first->HalfClose();
  Json handed = NextSnapshotRequest(*second);
  ASSERT_TRUE(handed.is_object());
  EXPECT_EQ(handed["request_id"], req["request_id"]);
  ASSERT_TRUE(second->WriteText(SnapshotReply(handed["request_id"], "SECOND SCREEN", "dom")));
  EXPECT_TRUE(asked.get());
  EXPECT_EQ(Runtime()->CurrentRoundDebug()["current_snapshot"], "SECOND SCREEN");
}

// A whole text submitted as one input waits for this viewer's baseline
// screen, which only this viewer's own reader can deliver; what the viewer
// sends after it is handled after it.
TEST_F(WsBridge, ASubmissionTakesThisViewersBaselineAndKeepsItsPlace) {
  auto viewer = Open();
  ASSERT_TRUE(viewer);
  ASSERT_TRUE(viewer->WriteText(R"j({"type":"submit","data":"echo sub-$((6+1))"})j"));
  ASSERT_TRUE(viewer->WriteText(InputMessage(MarkerCommand("after", 1, 1))));
  Json req = NextSnapshotRequest(*viewer);
  ASSERT_TRUE(req.is_object());
  EXPECT_EQ(req["purpose"], "input_baseline");
  ASSERT_TRUE(viewer->WriteText(SnapshotReply(req["request_id"], "BASELINE SCREEN", "dom")));
  ASSERT_TRUE(viewer->ReadOutputUntil(Marker("after", 1, 1)));
  const std::string& out = viewer->output();
  ASSERT_NE(out.find("sub-7"), std::string::npos) << out;
  EXPECT_LT(out.find("sub-7"), out.find(Marker("after", 1, 1)));
  Json dbg = Runtime()->CurrentRoundDebug();
  EXPECT_EQ(dbg["previous_snapshot"], "BASELINE SCREEN");
  EXPECT_EQ(dbg["previous_source"], "browser:dom");
}

// Typing clears whom the session's next cards mention; the terminal's own
// replies are not typing.
TEST_F(WsBridge, TypingClearsTheMentionTargetButQueryRepliesDoNot) {
  auto viewer = Open();
  ASSERT_TRUE(viewer);
  auto rt = Runtime();
  rt->SetNotificationMentionOpenID("ou_owner");
  auto asked = AskForScreen(rt);
  Json req = NextSnapshotRequest(*viewer);
  ASSERT_TRUE(req.is_object());
  // Messages are handled in order: once the reply is in, the input before it was too.
  ASSERT_TRUE(viewer->WriteText(InputMessage("\x1b[24;80R")));
  ASSERT_TRUE(viewer->WriteText(SnapshotReply(req["request_id"], "S", "dom")));
  ASSERT_TRUE(asked.get());
  EXPECT_EQ(rt->NotificationMentionOpenID(), "ou_owner");

  ASSERT_TRUE(viewer->WriteText(InputMessage(MarkerCommand("typed", 2, 2))));
  ASSERT_TRUE(viewer->ReadOutputUntil(Marker("typed", 2, 2)));
  EXPECT_EQ(rt->NotificationMentionOpenID(), "");
}

}  // namespace
}  // namespace kivo::httpapi::testing
