// What a viewer receives under load, over real WebSockets from a real bash on
// a real pseudo-terminal: every byte in order at a viewer that keeps up, a
// clean close with its reason for one that does not, many viewers at once,
// and viewers connected while the server shuts down.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "common/json.h"
#include "httpapi/ws_bridge.h"
#include "session_front.h"
#include "ws_test_client.h"

namespace kivo::httpapi::testing {
namespace {

using session::testing::Eventually;
using session::testing::Marker;
using session::testing::MarkerCommand;

// Lines "<tag><7-digit counter><width x's>" numbered 1..count, as the
// terminal shows them.
std::string FloodCommand(const std::string& tag, int count, int width) {
  return "awk -v n=" + std::to_string(count) + " -v w=" + std::to_string(width) +
         " 'BEGIN{p=sprintf(\"%\" w \"s\",\"\"); gsub(/ /,\"x\",p); for(i=1;i<=n;i++) printf \"" + tag +
         "%07d%s\\n\", i, p}'; ";
}

std::string FloodLine(const std::string& tag, int i, int width) {
  char num[16];
  std::snprintf(num, sizeof num, "%07d", i);
  return tag + num + std::string(static_cast<size_t>(width), 'x') + "\r\n";
}

std::string FloodLines(const std::string& tag, int from, int to, int width) {
  std::string out;
  for (int i = from; i <= to; ++i) out += FloodLine(tag, i, width);
  return out;
}

// The number of the last whole flood line of tag in text, 0 when there is none.
int LastFloodLine(const std::string& text, const std::string& tag) {
  for (size_t at = text.rfind(tag); at != std::string::npos; at = at == 0 ? std::string::npos : text.rfind(tag, at - 1)) {
    if (at + tag.size() + 7 > text.size()) continue;
    const std::string digits = text.substr(at + tag.size(), 7);
    if (digits.find_first_not_of("0123456789") == std::string::npos) return std::stoi(digits);
  }
  return 0;
}

class WsViewerOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    id_ = front_.CreateSession("flood");
    ASSERT_FALSE(id_.empty());
  }

  std::unique_ptr<WsClient> Open(bool headless = false, int receive_buffer = 0) {
    std::string target = "/api/sessions/" + id_ + "/ws" + (headless ? "?headless=1" : "");
    ClientResponse refusal;
    auto c = WsClient::Connect(front_.Port(), target, {{"Cookie", front_.Cookie()}}, &refusal,
                               receive_buffer);
    EXPECT_TRUE(c) << refusal.status << " " << refusal.body << " " << refusal.error;
    return c;
  }

  std::shared_ptr<session::RuntimeSession> Runtime() { return front_.manager().GetRuntime(id_); }

  SessionFront front_;
  std::string id_;
};

// Every line arrives once, in order, byte for byte; a viewer that joins in the
// middle of the flood gets the output so far and then exactly what follows it.
TEST_F(WsViewerOutput, AFastViewerGetsEveryByteOfAFlood) {
  struct Case {
    std::string name;
    int lines;
    int width;
    bool join_late;
  };
  const std::vector<Case> cases = {
      {"short lines", 300000, 0, false},
      {"long lines", 10000, 400, false},
      {"a viewer joins in the middle", 300000, 0, true},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    const std::string tag = "F" + std::to_string(round);
    auto typist = Open();
    ASSERT_TRUE(typist);
    ASSERT_TRUE(typist->WriteText(
        InputMessage(FloodCommand(tag, c.lines, c.width) + MarkerCommand("flood-end", round, 100))));
    std::unique_ptr<WsClient> late;
    if (c.join_late) {
      ASSERT_TRUE(typist->ReadOutputUntil(FloodLine(tag, c.lines / 3, c.width)));
      late = Open();
      ASSERT_TRUE(late);
    }
    const std::string end = Marker("flood-end", round, 100);
    ASSERT_TRUE(typist->ReadOutputUntil(end));
    const std::string want = FloodLines(tag, 1, c.lines, c.width);
    const std::string& got = typist->output();
    const size_t first = got.find(FloodLine(tag, 1, c.width));
    ASSERT_NE(first, std::string::npos);
    EXPECT_TRUE(got.compare(first, want.size(), want) == 0) << "the flood arrived altered";
    EXPECT_EQ(got.find(tag, first + want.size()), std::string::npos) << "lines repeated";

    if (late) {
      ASSERT_TRUE(late->ReadOutputUntil(end));
      const std::string& seen = late->output();
      // The output so far may start mid-line: from its first whole line on,
      // every line follows the one before.
      const size_t start = seen.find("\r\n" + tag) + 2;
      ASSERT_NE(start, std::string::npos + 2);
      const int from = std::stoi(seen.substr(start + tag.size(), 7));
      const std::string rest = FloodLines(tag, from, c.lines, c.width);
      EXPECT_TRUE(seen.compare(start, rest.size(), rest) == 0) << "from line " << from;
      EXPECT_EQ(seen.find(tag, start + rest.size()), std::string::npos);
    }
  }
}

// A viewer that stops reading never holds the shell; once its backlog
// overflows it is closed with the reason, after a whole prefix of the
// output and nothing past a gap. The viewer beside it gets everything.
TEST_F(WsViewerOutput, AViewerThatStopsReadingIsClosedWithItsReason) {
  struct Case {
    std::string name;
    bool headless;
  };
  const std::vector<Case> cases = {{"browser viewer", false}, {"headless viewer", true}};
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    const std::string tag = "S" + std::to_string(round);
    const int lines = 300000;
    const int width = 70;
    // 81 bytes a line: by this line the shell has printed about 16 MB, more than
    // the 64 queued reads, the 4 MiB backlog, the write in flight and the send
    // buffer (4 MiB at most) and a 16 KiB receive buffer hold together.
    const int kOverflowedAtLine = 200000;
    auto stalled = Open(c.headless, 16 << 10);
    auto fast = Open();
    ASSERT_TRUE(stalled && fast);
    WsMessage first;
    ASSERT_TRUE(stalled->Read(first));
    ASSERT_TRUE(fast->WriteText(
        InputMessage(FloodCommand(tag, lines, width) + MarkerCommand("stall-end", round, 7))));
    // The stalled viewer reads nothing until the shell has printed more than
    // its queue, its backlog and both socket buffers can hold, and then reads
    // on to the close, as a viewer that froze for a while would. It must not
    // wait for the viewer beside it: on a loaded machine that viewer may take
    // longer to read the flood than the server waits for a viewer that takes
    // nothing of its write.
    bool closed = false;
    std::thread drain([&] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
      while (LastFloodLine(Runtime()->OutputSnapshot(), tag) < kOverflowedAtLine &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      closed = stalled->ReadUntilClosed();
    });
    const bool fastDone = fast->ReadOutputUntil(Marker("stall-end", round, 7));
    drain.join();
    ASSERT_TRUE(fastDone);
    const std::string want = FloodLines(tag, 1, lines, width);
    const size_t at = fast->output().find(FloodLine(tag, 1, width));
    ASSERT_NE(at, std::string::npos);
    EXPECT_TRUE(fast->output().compare(at, want.size(), want) == 0) << "the viewer beside it lost bytes";

    EXPECT_TRUE(closed);
    EXPECT_EQ(stalled->CloseCode(), kBacklogOverflowCloseCode);
    EXPECT_EQ(stalled->CloseReason(), kBacklogOverflowReason);
    const std::string& got = stalled->output();
    const size_t from = got.find(FloodLine(tag, 1, width));
    if (from != std::string::npos) {
      const size_t n = got.size() - from;
      ASSERT_LT(n, want.size()) << "it could not have taken all of it";
      EXPECT_TRUE(got.compare(from, n, want, 0, n) == 0) << "fed something past a gap";
    }
    // The session goes on for everybody else.
    auto again = Open();
    ASSERT_TRUE(again);
    ASSERT_TRUE(again->WriteText(InputMessage(MarkerCommand("after-stall", round, 1))));
    EXPECT_TRUE(again->ReadOutputUntil(Marker("after-stall", round, 1)));
  }
}

// A headless viewer that reads late gets output and size changes in the
// order they happened, however much waited for it.
TEST_F(WsViewerOutput, OutputAndSizeChangesKeepTheirOrderForAViewerBehind) {
  auto headless = Open(true, 16 << 10);
  auto browser = Open();
  ASSERT_TRUE(headless && browser);
  const int lines = 20000;
  const int width = 100;
  ASSERT_TRUE(browser->WriteText(InputMessage(FloodCommand("OA", lines, width) + MarkerCommand("part-a", 1, 1))));
  ASSERT_TRUE(browser->ReadOutputUntil(Marker("part-a", 1, 1)));
  ASSERT_TRUE(browser->WriteText(ResizeMessage(100, 30)));
  ASSERT_TRUE(Eventually([&] { return Runtime()->TerminalSize() == std::make_pair(uint16_t{100}, uint16_t{30}); }));
  ASSERT_TRUE(browser->WriteText(InputMessage(FloodCommand("OB", lines, width) + MarkerCommand("part-b", 2, 2))));
  ASSERT_TRUE(browser->ReadOutputUntil(Marker("part-b", 2, 2)));

  // Now read everything, noting where the size change came.
  const std::string change = R"({"cols":100,"rows":30,"type":"terminal_resize"})";
  size_t output_at_change = std::string::npos;
  WsMessage m;
  while (headless->output().find(Marker("part-b", 2, 2)) == std::string::npos) {
    ASSERT_TRUE(headless->Read(m));
    if (!m.binary && m.data == change) output_at_change = headless->output().size();
  }
  ASSERT_NE(output_at_change, std::string::npos);
  const std::string before = headless->output().substr(0, output_at_change);
  const std::string after = headless->output().substr(output_at_change);
  EXPECT_NE(before.find(FloodLines("OA", 1, lines, width)), std::string::npos);
  EXPECT_NE(before.find(Marker("part-a", 1, 1)), std::string::npos);
  EXPECT_EQ(before.find("OB0000001"), std::string::npos);
  EXPECT_NE(after.find(FloodLines("OB", 1, lines, width)), std::string::npos);
}

// Many viewers connecting at once neither block the routes nor get in each
// other's way: each gets the output so far and then what follows.
TEST_F(WsViewerOutput, ManyViewersConnectWhileTheStatusRouteAnswers) {
  const int kViewers = 60;
  auto typist = Open();
  ASSERT_TRUE(typist);
  ASSERT_TRUE(typist->WriteText(InputMessage(MarkerCommand("before", 20, 22))));
  ASSERT_TRUE(typist->ReadOutputUntil(Marker("before", 20, 22)));

  std::atomic<bool> connecting{true};
  std::atomic<int> answered{0}, wrong{0};
  std::thread status([&] {
    while (connecting) {
      ClientResponse res = front_.Call("GET", "/api/sessions");
      if (res.status == 200 && res.body.find("\"" + id_ + "\"") != std::string::npos) {
        ++answered;
      } else {
        ++wrong;
      }
    }
  });
  std::vector<std::unique_ptr<WsClient>> viewers(kViewers);
  std::vector<std::thread> openers;
  for (int i = 0; i < kViewers; ++i) {
    openers.emplace_back([&, i] { viewers[i] = Open(); });
  }
  for (auto& t : openers) t.join();
  ASSERT_TRUE(typist->WriteText(InputMessage(MarkerCommand("after", 30, 12))));
  for (auto& v : viewers) {
    ASSERT_TRUE(v);
    EXPECT_TRUE(v->ReadOutputUntil(Marker("after", 30, 12)));
    EXPECT_NE(v->output().find(Marker("before", 20, 22)), std::string::npos);
  }
  connecting = false;
  status.join();
  EXPECT_GT(answered.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
}

// Shutting the server down closes every viewer and waits for all of them,
// also those whose writes are under way in a flood; the sessions go on.
TEST_F(WsViewerOutput, ShutdownClosesEveryViewer) {
  std::vector<std::unique_ptr<WsClient>> viewers;
  for (bool headless : {false, true, false, false}) viewers.push_back(Open(headless));
  for (auto& v : viewers) ASSERT_TRUE(v);
  ASSERT_TRUE(viewers[0]->WriteText(R"j({"type":"submit","data":"echo sub-$((6+1))"})j"));
  ASSERT_TRUE(viewers[0]->WriteText(InputMessage("yes | head -c 200000000; " + MarkerCommand("busy", 1, 1))));
  ASSERT_TRUE(viewers[2]->ReadOutputUntil("y\r\ny\r\n"));
  std::vector<std::thread> readers;
  std::atomic<int> closed{0};
  for (size_t i = 1; i < viewers.size(); ++i) {
    readers.emplace_back([&, i] { closed += viewers[i]->ReadUntilClosed() ? 1 : 0; });
  }
  front_.StopServing();
  for (auto& t : readers) t.join();
  EXPECT_EQ(closed.load(), static_cast<int>(viewers.size()) - 1);
  EXPECT_TRUE(viewers[0]->ReadUntilClosed());
  EXPECT_FALSE(Runtime()->Closed());
}

}  // namespace
}  // namespace kivo::httpapi::testing
