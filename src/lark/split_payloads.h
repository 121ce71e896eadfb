#pragma once
// The parts of a split payload: the platform cuts a large
// payload into several data frames with the same `message_id` header, the count
// of parts in `sum` and the part's 0-based index in `seq`. The parts are joined
// as bytes in `seq` order and the joined payload is given out once, to the
// part that completes the set. Thread-safe: frames are handled on a pool.
//
// Rules:
// - A frame with neither `sum` nor `seq` is a whole payload, as is sum 1, seq 0.
// - A part whose `sum` or `seq` is not a whole number (decimal digits only) or
//   lies out of range (sum >= 1, 0 <= seq < sum), that carries only one of the
//   two headers, that disagrees with the first part's `sum`, or that has no
//   `message_id` while sum > 1, is dropped with a log line.
// - A part repeated (a seq the set already holds) is dropped with a log line;
//   the first copy is kept, so the set is handed over once and intact.
// - An incomplete set is dropped `Expiry` after its first part (Expire, or the
//   next Add), with a log line.
// - At most `MaxBytes` of payload bytes and `MaxParts` parts wait at once; past
//   that the oldest sets (by first part) are dropped, with a log line, until the
//   waiting parts fit again. The part count bounds the bookkeeping of empty parts.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kivo::lark {

struct Frame;

struct SplitPayloadLimits {
  std::chrono::milliseconds Expiry{10000};
  size_t MaxBytes = size_t{16} << 20;
  size_t MaxParts = 4096;
};

class SplitPayloads {
 public:
  using Clock = std::chrono::steady_clock;

  explicit SplitPayloads(SplitPayloadLimits limits = {});
  SplitPayloads(const SplitPayloads&) = delete;
  SplitPayloads& operator=(const SplitPayloads&) = delete;

  // One data frame's part; sum and seq are the header values, nullopt when the
  // header is absent. Returns the payload to hand over when the frame is whole
  // or completes its set; nullopt when the part waits or was dropped (neither
  // gets a reply).
  std::optional<std::string> Add(std::string_view message_id, const std::optional<std::string>& sum,
                                 const std::optional<std::string>& seq, std::string data, Clock::time_point now);
  // The same with the first `message_id`, `sum` and `seq` headers of the frame.
  std::optional<std::string> Add(const Frame& frame, Clock::time_point now);

  // Drops the sets whose first part came Expiry or longer before now.
  void Expire(Clock::time_point now);

  const SplitPayloadLimits& Limits() const { return limits_; }
  size_t WaitingSets() const;
  size_t WaitingParts() const;
  size_t WaitingBytes() const;

 private:
  struct Set {
    uint64_t Sum = 0;
    Clock::time_point First;
    uint64_t Order = 0;  // arrival order of the first part: the oldest set is the lowest
    std::map<uint64_t, std::string> Parts;
    size_t Bytes = 0;
  };

  void expireLocked(Clock::time_point now);
  void dropLocked(std::unordered_map<std::string, Set>::iterator it);
  void boundLocked();

  const SplitPayloadLimits limits_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Set> sets_;
  uint64_t nextOrder_ = 0;
  size_t parts_ = 0;
  size_t bytes_ = 0;
};

}  // namespace kivo::lark
