// End-to-end time on loopback from the fake platform's event frame to the
// client's reply frame (p50, p99), one frame at a time, beside the fake's own
// HTTP round trip on the same loopback (the endpoint request) as a baseline;
// then 1,000 frames sent at once and the time until all are answered.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "common/context.h"
#include "common/http_client.h"
#include "fakes/lark/fake_lark_platform.h"
#include "lark/frame.h"
#include "lark/ws_client.h"

using namespace std::chrono_literals;
using namespace kivo;
using namespace kivo::lark;

namespace {

using Micros = std::chrono::duration<double, std::micro>;

// Sorts its own copy and picks by rank without interpolating, so it needs at least one sample.
// With 2000 samples, p 0.5 reads index 1000 and p 0.99 index 1980; the min keeps p = 1 on the last
// element.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

std::string eventFrame(uint64_t seq) {
  Frame f;
  f.SeqID = seq;
  f.Method = kFrameMethodData;
  f.Headers = {{"type", "event"}};
  f.Payload = R"({"schema":"2.0","header":{"event_type":"im.message.receive_v1"},"event":{"message":{"message_id":"om"}}})";
  return *EncodeFrame(f);
}

}  // namespace

int main() {
  fakes::FakeLarkPlatform fake;
  auto d = std::make_shared<EventDispatcher>();
  // The handler does no work, so the figures show the transport, codec and dispatch rather than
  // event handling.
  d->On("im.message.receive_v1", [](const Context&, const Json&) -> Result<std::optional<Json>> { return std::optional<Json>(); });
  LarkBridgeWSClientOptions o;
  o.BaseURL = fake.BaseURL();
  o.AppID = "cli_bench";
  o.AppSecret = "s";
  o.Handler = d;
  LarkBridgeWSClient client(o);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Start gets a thread of its own because main goes on to drive the fake. The context is copied
  // into c, since a structured binding cannot portably be captured by reference.
  std::thread run([&, c = ctx] { (void)client.Start(c); });
  if (!fake.WaitForConnections(1, 5s)) {
    std::fprintf(stderr, "no connection\n");
    return 1;
  }

  constexpr int kRounds = 2000;
  std::vector<double> frameUs, httpUs;
  for (int i = 1; i <= kRounds; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    fake.SendBinary(eventFrame(i));
    // The count is cumulative: round i waits for i client messages in total, so one frame is in
    // flight at a time. A shorter list means the wait ran out, and the benchmark fails.
    if (fake.WaitForClientMessages(i, 5s).size() < static_cast<size_t>(i)) return 1;
    frameUs.push_back(Micros(std::chrono::steady_clock::now() - t0).count());
  }
  // The baseline runs after the frame rounds, so the two do not compete for the loopback; its 500
  // samples put p99 at index 495.
  for (int i = 0; i < 500; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    (void)HttpDo(HttpRequest{"POST", fake.BaseURL() + "/callback/ws/endpoint", {}, "{}", 5000ms});
    httpUs.push_back(Micros(std::chrono::steady_clock::now() - t0).count());
  }
  std::printf("lark event frame -> reply frame on loopback: p50 %.0f us, p99 %.0f us; "
              "baseline HTTP request to the same fake: p50 %.0f us, p99 %.0f us\n",
              percentile(frameUs, 0.5), percentile(frameUs, 0.99), percentile(httpUs, 0.5), percentile(httpUs, 0.99));

  auto t0 = std::chrono::steady_clock::now();
  // Sequence numbers carry on from the rounds, 2001 to 3000, so none is used twice.
  for (int i = 1; i <= 1000; ++i) fake.SendBinary(eventFrame(kRounds + i));
  // The 2000 earlier replies still count, hence the wait for 3000 in total.
  if (fake.WaitForClientMessages(kRounds + 1000, 30s).size() < kRounds + 1000u) return 1;
  std::printf("lark burst: 1000 frames answered in %.1f ms\n",
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  // The context is cancelled and the client closed before the join, which waits for Start to
  // return. The thread must be joined before it is destroyed, or the program terminates.
  cancel();
  (void)client.Close();
  run.join();
  return 0;
}
