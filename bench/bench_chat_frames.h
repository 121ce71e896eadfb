#pragma once
// The event frame of one chat message from the developer, as the long
// connection delivers it, for the benchmarks that feed the chat side.

#include <cstdint>
#include <string>

#include "common/json.h"
#include "lark/frame.h"

namespace kivo::bench {

inline std::string ChatMessageFrame(uint64_t seq, const std::string& chat, const std::string& type,
                                    const Json& content) {
  Json envelope = {
      {"schema", "2.0"},
      {"header", {{"event_type", "im.message.receive_v1"}}},
      {"event",
       {{"sender", {{"sender_id", {{"open_id", "ou_dev"}}}, {"sender_type", "user"}}},
        {"message",
         {{"message_id", "om_" + std::to_string(seq)}, {"chat_id", chat}, {"chat_type", "group"},
          {"message_type", type}, {"content", JsonDump(content)}}}}}};
  lark::Frame f;
  f.SeqID = seq;
  f.Method = lark::kFrameMethodData;
  f.Headers = {{"type", "event"}};
  f.Payload = JsonDump(envelope);
  return *lark::EncodeFrame(f);
}

}  // namespace kivo::bench
