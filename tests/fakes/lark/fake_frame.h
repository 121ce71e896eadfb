#pragma once
// The long connection's frames as the fake platform writes and reads them: a
// codec of its own, so that the fake does not share the service's reading of
// the wire format.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kivo::fakes {

struct FakeFrame {
  uint64_t SeqID = 0;
  uint64_t LogID = 0;
  int32_t Service = 0;
  int32_t Method = 0;  // 0 control, 1 data
  std::vector<std::pair<std::string, std::string>> Headers;
  std::optional<std::string> PayloadEncoding, PayloadType;
  std::optional<std::string> Payload;
  std::optional<std::string> LogIDNew;

  // Value of the first header with this key; empty when there is none.
  std::string Header(std::string_view key) const;
};

std::string EncodeFakeFrame(const FakeFrame& frame);
// Empty when the bytes are not a frame (a broken field, or one of the four
// fields every frame has missing).
std::optional<FakeFrame> DecodeFakeFrame(std::string_view bytes);

}  // namespace kivo::fakes
