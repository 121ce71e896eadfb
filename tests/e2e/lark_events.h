#pragma once
// Chat events as the fake platform sends them over the long connection, and
// the service's answers to their frames. The payloads and frames come from
// the one builder (fakes/lark/platform_events.h) whose output the referee
// (tests/referee) hands to the platform's official client; the answers are
// read with the fake platform's own codec, so that a misreading of the wire
// format in the service cannot hide in the tests' frames.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "common/base64.h"
#include "common/json.h"
#include "fakes/lark/fake_frame.h"
#include "fakes/lark/fake_lark_platform.h"
#include "fakes/lark/platform_events.h"

namespace kivo::e2e {

using fakes::BotAddedEvent;
using fakes::CardActionCallback;
using fakes::CardActionEventFrame;
using fakes::CardActionFrame;
using fakes::ChatMessage;
using fakes::ChatMessageFrame;
using fakes::DataFrame;
using fakes::EventDataFrame;
using fakes::EventFrame;
using fakes::FramePayload;
using fakes::ImageContent;
using fakes::MessageReadEvent;
using fakes::SplitFrame;

// The service answers a frame once it has handled the whole event, the
// typing into the terminal included.
inline bool WaitForFrameReply(const fakes::FakeLarkPlatform& fake, uint64_t seq,
                              std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto replies = fake.WaitForClientMessages(1, limit, [seq](const fakes::ClientMessage& m) {
    if (!m.Binary) return false;
    auto f = fakes::DecodeFakeFrame(m.Data);
    return f && f->SeqID == seq && f->Method == 1;
  });
  return !replies.empty();
}

// The answer the service wrote back for a frame: the reply's code and the
// decoded response JSON (null when it answered nothing); nullopt when no
// reply came in time.
struct FrameAnswer {
  int Code = 0;
  Json Data;
};
inline std::optional<FrameAnswer> WaitForFrameAnswer(const fakes::FakeLarkPlatform& fake, uint64_t seq,
                                                     std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto replies = fake.WaitForClientMessages(1, limit, [seq](const fakes::ClientMessage& m) {
    if (!m.Binary) return false;
    auto f = fakes::DecodeFakeFrame(m.Data);
    return f && f->SeqID == seq && f->Method == 1;
  });
  if (replies.empty()) return std::nullopt;
  auto f = fakes::DecodeFakeFrame(replies.front().Data);
  auto parsed = JsonParse(f->Payload.value_or(""));
  Json body = parsed.ok() ? *parsed : Json();
  FrameAnswer a;
  if (body.is_object() && body.contains("code") && body["code"].is_number_integer()) a.Code = body["code"].get<int>();
  if (body.is_object() && body.contains("data") && body["data"].is_string()) {
    auto raw = base64::Decode(body["data"].get<std::string>());
    if (raw.ok()) {
      auto data = JsonParse(*raw);
      if (data.ok()) a.Data = *data;
    }
  }
  return a;
}

}  // namespace kivo::e2e
