#pragma once
// Chat events as the fake platform sends them over the long connection: a
// data frame of type "event" around the event envelope. The frames are
// written and read with the fake platform's own codec, the one the referee
// (tests/referee) checks against the platform's official client, so that a
// misreading of the wire format in the service cannot hide in the tests' frames.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/base64.h"
#include "fakes/lark/fake_frame.h"
#include "fakes/lark/fake_lark_platform.h"

namespace kivo::e2e {

struct ChatMessage {
  std::string id, chat, chatType = "group", sender = "ou_dev", text;
  std::string type = "text";
  std::string content{};  // the content JSON text in place of {"text": text}
  std::string thread{}, root{}, parent{};
};

struct EventFrame {
  uint64_t Seq = 0;
  std::string Bytes;
};

inline EventFrame DataFrame(const std::string& type, const std::string& frame_message_id,
                            const std::string& payload) {
  static std::atomic<uint64_t> seq{1};
  fakes::FakeFrame f;
  f.SeqID = seq++;
  f.LogID = f.SeqID;
  f.Service = 7;  // the service id of the address the fake hands out, as every frame of a connection carries
  f.Method = 1;   // data
  f.Headers = {{"type", type}, {"message_id", frame_message_id}, {"sum", "1"}, {"seq", "0"},
               {"trace_id", "trace-" + frame_message_id}};
  f.Payload = payload;
  return {f.SeqID, fakes::EncodeFakeFrame(f)};
}

inline EventFrame ChatMessageFrame(const ChatMessage& m) {
  Json envelope = {
      {"schema", "2.0"},
      {"header", {{"event_type", "im.message.receive_v1"}, {"event_id", "ev-" + m.id}}},
      {"event",
       {{"sender", {{"sender_id", {{"open_id", m.sender}}}, {"sender_type", "user"}}},
        {"message",
         {{"message_id", m.id}, {"chat_id", m.chat}, {"chat_type", m.chatType}, {"message_type", m.type},
          {"thread_id", m.thread}, {"root_id", m.root}, {"parent_id", m.parent},
          {"create_time", "1700000000000"},
          {"content", m.content.empty() ? JsonDump(Json{{"text", m.text}}) : m.content}}}}}};
  return DataFrame("event", "frame-" + m.id, JsonDump(envelope));
}

// A card callback as the platform sends it: a data frame of type "card"
// around the callback JSON (the event shape or the legacy one).
inline EventFrame CardActionFrame(const Json& callback) {
  static std::atomic<uint64_t> n{1};
  return DataFrame("card", "card-frame-" + std::to_string(n++), JsonDump(callback));
}

// The platform's card-action callback, the schema 2.0 envelope whole: who
// pressed, on which card of which chat, and the action (its value, option,
// form value...). The header's id, token and tenant, the callback token and
// the element's tag are there as the platform sends them, unread by the
// service. Each callback gets an event id of its own.
inline Json CardActionCallback(const std::string& operator_open_id, const std::string& card_message_id,
                               const std::string& chat_id, Json action, const std::string& app_id = "cli_e2e") {
  static std::atomic<uint64_t> n{1};
  const std::string id = std::to_string(n++);
  if (action.is_object() && !action.contains("tag")) {
    // The element that sends such an action: a select, an input, else a button.
    action["tag"] = action.contains("option")                                          ? "select_static"
                    : action.contains("input_value") && !action.contains("form_value") ? "input"
                                                                                        : "button";
  }
  return {{"schema", "2.0"},
          {"header",
           {{"event_id", "card-ev-" + id},
            {"event_type", "card.action.trigger"},
            {"create_time", "1700000000000000"},
            {"token", "v-token-e2e"},
            {"app_id", app_id},
            {"tenant_key", "tenant-e2e"}}},
          {"event",
           {{"operator", {{"open_id", operator_open_id}, {"tenant_key", "tenant-e2e"}}},
            {"token", "c-card-" + id},
            {"action", action},
            {"host", "im_message"},
            {"context", {{"open_message_id", card_message_id}, {"open_chat_id", chat_id}}}}}};
}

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

// A card callback as the platform's own clients receive it: a data frame of
// type "event" around the callback envelope, which the service hands to its
// event handlers by the envelope's event type. The answer's data is the
// handler's response, absent when it answered nothing.
inline EventFrame CardActionEventFrame(const Json& callback) {
  static std::atomic<uint64_t> n{1};
  return DataFrame("event", "card-event-frame-" + std::to_string(n++), JsonDump(callback));
}

}  // namespace kivo::e2e
