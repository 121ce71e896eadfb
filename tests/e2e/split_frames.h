#pragma once
// A data frame cut as the platform cuts a large payload: the
// same headers in every part, `sum` the count of parts and `seq` each part's
// 0-based index, the payload's bytes shared out in order, each part a frame of
// its own SeqID.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "e2e/lark_events.h"
#include "fakes/lark/fake_frame.h"

namespace kivo::e2e {

// The frame's payload cut at these byte offsets (ascending, inside the
// payload): one part more than there are offsets. Parts are returned in seq order.
inline std::vector<EventFrame> SplitFrame(const EventFrame& whole, const std::vector<size_t>& cuts) {
  // SeqIDs of their own, far from those of lark_events.h.
  static std::atomic<uint64_t> next{1u << 30};
  auto f = fakes::DecodeFakeFrame(whole.Bytes);
  if (!f) return {};
  const std::string payload = f->Payload.value_or("");
  std::vector<std::string> pieces;
  size_t from = 0;
  for (size_t to : cuts) {
    pieces.push_back(payload.substr(from, to - from));
    from = to;
  }
  pieces.push_back(payload.substr(from));
  std::vector<EventFrame> parts;
  for (size_t i = 0; i < pieces.size(); ++i) {
    fakes::FakeFrame part = *f;
    part.SeqID = next++;
    part.LogID = part.SeqID;
    for (auto& [key, value] : part.Headers) {
      if (key == "sum") value = std::to_string(pieces.size());
      if (key == "seq") value = std::to_string(i);
    }
    part.Payload = pieces[i];
    parts.push_back({part.SeqID, fakes::EncodeFakeFrame(part)});
  }
  return parts;
}

// The payload of a frame built by lark_events.h.
inline std::string FramePayload(const EventFrame& frame) {
  auto f = fakes::DecodeFakeFrame(frame.Bytes);
  return f ? f->Payload.value_or("") : std::string();
}

}  // namespace kivo::e2e
