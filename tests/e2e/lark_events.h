#pragma once
// Chat events as the fake platform sends them over the long connection: a
// data frame of type "event" around the event envelope.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "common/json.h"
#include "fakes/lark/fake_lark_platform.h"
#include "lark/frame.h"

namespace kivo::e2e {

struct ChatMessage {
  std::string id, chat, chatType = "group", sender = "ou_dev", text;
};

struct EventFrame {
  uint64_t Seq = 0;
  std::string Bytes;
};

inline EventFrame ChatMessageFrame(const ChatMessage& m) {
  static std::atomic<uint64_t> seq{1};
  Json envelope = {
      {"schema", "2.0"},
      {"header", {{"event_type", "im.message.receive_v1"}, {"event_id", "ev-" + m.id}}},
      {"event",
       {{"sender", {{"sender_id", {{"open_id", m.sender}}}, {"sender_type", "user"}}},
        {"message",
         {{"message_id", m.id}, {"chat_id", m.chat}, {"chat_type", m.chatType}, {"message_type", "text"},
          {"create_time", "1700000000000"}, {"content", JsonDump(Json{{"text", m.text}})}}}}}};
  lark::Frame f;
  f.SeqID = seq++;
  f.LogID = f.SeqID;
  f.Service = 1;
  f.Method = lark::kFrameMethodData;
  f.Headers = {{"type", "event"}, {"message_id", "frame-" + m.id}, {"sum", "1"}, {"seq", "0"}};
  f.Payload = JsonDump(envelope);
  return {f.SeqID, *lark::EncodeFrame(f)};
}

// The service answers a frame once it has handled the whole event, the
// typing into the terminal included.
inline bool WaitForFrameReply(const fakes::FakeLarkPlatform& fake, uint64_t seq,
                              std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto replies = fake.WaitForClientMessages(1, limit, [seq](const fakes::ClientMessage& m) {
    if (!m.Binary) return false;
    auto f = lark::DecodeFrame(m.Data);
    return f.ok() && f->SeqID == seq && f->Method == lark::kFrameMethodData;
  });
  return !replies.empty();
}

}  // namespace kivo::e2e
