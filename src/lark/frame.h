#pragma once
// One frame of the Feishu/Lark event long connection, and its binary form.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace kivo::lark {

inline constexpr int32_t kFrameMethodControl = 0;
inline constexpr int32_t kFrameMethodData = 1;

struct FrameHeader {
  std::string Key, Value;
  bool operator==(const FrameHeader&) const = default;
};

struct Frame {
  uint64_t SeqID = 0;
  uint64_t LogID = 0;
  int32_t Service = 0;
  int32_t Method = 0;
  std::vector<FrameHeader> Headers;
  std::string PayloadEncoding;
  std::string PayloadType;
  std::optional<std::string> Payload;  // written only when present
  std::string LogIDNew;

  // Value of the first header with this key; empty when there is none.
  std::string HeaderValue(std::string_view key) const;
  bool operator==(const Frame&) const = default;
};

// Fields in number order; 1 to 4, 6, 7 and 9 always, 8 only with a payload.
Result<std::string> EncodeFrame(const Frame& frame);

// Refuses a frame without any of fields 1 to 4, a header without key or value,
// a known field of the wrong wire type, a broken varint or length; fields of
// other numbers are skipped.
Result<Frame> DecodeFrame(std::string_view bytes);

}  // namespace kivo::lark
