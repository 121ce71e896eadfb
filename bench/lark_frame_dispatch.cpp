// Long-connection frames per second through the frame codec and the event
// dispatcher to a handler that does nothing, beside the codec alone (decode
// the event frame, encode a reply frame) measured in the same run.

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "common/base64.h"
#include "common/json.h"
#include "lark/event_dispatcher.h"
#include "lark/frame.h"

using namespace kivo;
using namespace kivo::lark;

namespace {

// The sequence number goes into the frame ids, the message_id header and the event_id, so no two
// frames of a run are equal: seq 1 gives "m1" and "e1".
std::string eventFrame(uint64_t seq) {
  Frame f;
  f.SeqID = seq;
  f.LogID = seq;
  f.Service = 7;
  f.Method = kFrameMethodData;
  f.Headers = {{"type", "event"}, {"message_id", "m" + std::to_string(seq)}, {"sum", "1"}, {"seq", "0"},
               {"trace_id", "0123456789abcdef"}};
  // The first raw literal stops inside the event_id string so that the number can be joined on.
  // The message content is itself JSON held in a JSON string, so its inner quotes must keep their
  // backslashes.
  f.Payload = R"({"schema":"2.0","header":{"event_id":"e)" + std::to_string(seq) +
              R"(","event_type":"im.message.receive_v1","create_time":"1700000000000","app_id":"cli_bench"},)"
              R"("event":{"message":{"message_id":"om_x","chat_id":"oc_x","chat_type":"group","message_type":"text",)"
              R"("content":"{\"text\":\"hello from the benchmark\"}","mentions":[]},)"
              R"("sender":{"sender_id":{"open_id":"ou_x"},"sender_type":"user"}}})";
  return *EncodeFrame(f);
}

// The clock runs over the loop alone, on frames built beforehand; 200000 frames in 0.5 s give
// 400000 frames/s.
template <typename Fn>
double framesPerSecond(const std::vector<std::string>& frames, Fn fn) {
  auto start = std::chrono::steady_clock::now();
  for (const auto& b : frames) fn(b);
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return frames.size() / took.count();
}

}  // namespace

int main() {
  constexpr int kFrames = 200000;
  std::vector<std::string> frames;
  frames.reserve(kFrames);
  for (int i = 0; i < kFrames; ++i) frames.push_back(eventFrame(i + 1));

  EventDispatcher d;
  // Success with an empty optional means the handler has no data to send back.
  d.On("im.message.receive_v1", [](const Context&, const Json&) -> Result<std::optional<Json>> { return std::optional<Json>(); });
  const Context ctx = Context::Background();
  // Both passes add their reply sizes here, so the encoding has a result that the program uses.
  size_t sink = 0;

  // The reply payload is a fixed text, which keeps JSON parsing and dumping out of the baseline.
  double codec = framesPerSecond(frames, [&](const std::string& b) {
    Frame f = *DecodeFrame(b);
    f.Headers.push_back({"biz_rt", "0"});
    f.Payload = R"({"code":200,"headers":null,"data":null})";
    sink += EncodeFrame(f)->size();
  });
  double full = framesPerSecond(frames, [&](const std::string& b) {
    Frame f = *DecodeFrame(b);
    auto r = d.Dispatch(ctx, *f.Payload);
    Json reply = {{"code", r.ok() ? 200 : 500}, {"headers", nullptr}, {"data", nullptr}};
    // The first star opens the Result and the second the optional; without a value, data stays
    // null.
    if (r.ok() && r->has_value()) reply["data"] = base64::Encode(JsonDump(**r));
    f.Headers.push_back({"biz_rt", "0"});
    f.Payload = JsonDump(reply);
    sink += EncodeFrame(f)->size();
  });
  std::printf("lark frames: codec alone %.0f frames/s (baseline); codec + dispatcher + no-op handler %.0f frames/s\n",
              codec, full);
  // Any encoded bytes make the comparison false, which is exit code 0.
  return sink == 0;
}
