/*
 * Keeps the newest bytes of a stream in a list of shared segments. Append fills the last segment,
 * adds new ones as needed, then trims from the front until the size fits the capacity again. Take
 * records each segment with its current bounds, and the snapshot's readers work from those bounds
 * alone.
 */
#include "session/byte_tail.h"

#include <algorithm>
#include <cstring>

namespace kivo::session {
namespace {

constexpr size_t kMaxSegmentBytes = 64 << 10;

}  // namespace

// Written only past `used`, and only by the owner under its lock; a snapshot
// reads below the `used` it saw, so reader and writer never share a byte.
struct ByteTail::Segment {
  // The bytes start uninitialised, so nothing at or past used may be read.
  explicit Segment(size_t capacity) : bytes(new char[capacity]), capacity(capacity) {}
  std::unique_ptr<char[]> bytes;
  size_t capacity;
  size_t used = 0;
};

// A sixteenth of the capacity per segment, within limits: 1 MiB gives 65536 bytes, and a capacity
// below 16 still gives 1, so Append always advances.
ByteTail::ByteTail(size_t capacity)
    : capacity_(capacity), segmentBytes_(std::clamp<size_t>(capacity / 16, 1, kMaxSegmentBytes)) {}

void ByteTail::Append(std::string_view data) {
  if (capacity_ == 0 || data.empty()) return;
  if (data.size() > capacity_) data.remove_prefix(data.size() - capacity_);
  while (!data.empty()) {
    if (segments_.empty() || segments_.back().segment->used == segments_.back().segment->capacity) {
      segments_.push_back(Live{std::make_shared<Segment>(segmentBytes_), 0});
    }
    Segment& last = *segments_.back().segment;
    const size_t n = std::min(data.size(), last.capacity - last.used);
    std::memcpy(last.bytes.get() + last.used, data.data(), n);
    last.used += n;
    size_ += n;
    data.remove_prefix(n);
  }
  // Drop the oldest bytes: whole segments first, then the front of the next.
  while (size_ > capacity_) {
    // With capacity 32 and segments of 2, appending 3 bytes to a full tail makes 35: the first
    // segment goes whole (33 left), then the next one's begin moves by 1.
    Live& first = segments_.front();
    const size_t held = first.segment->used - first.begin;
    const size_t excess = size_ - capacity_;
    if (excess >= held) {
      size_ -= held;
      segments_.erase(segments_.begin());
    } else {
      first.begin += excess;
      size_ -= excess;
    }
  }
}

void ByteTail::Clear() {
  segments_.clear();
  size_ = 0;
}

ByteTail::Snapshot ByteTail::Take() const {
  Snapshot s;
  s.pieces_.reserve(segments_.size());
  for (const Live& l : segments_) {
    // The end is fixed here, so bytes appended later to the same segment stay outside the
    // snapshot.
    if (l.segment->used > l.begin) s.pieces_.push_back({l.segment, l.begin, l.segment->used});
  }
  s.size_ = size_;
  return s;
}

std::string ByteTail::Snapshot::Str() const {
  std::string out;
  out.reserve(size_);
  for (const Piece& p : pieces_) out.append(p.segment->bytes.get() + p.begin, p.end - p.begin);
  return out;
}

std::vector<std::string_view> ByteTail::Snapshot::Views() const {
  std::vector<std::string_view> out;
  out.reserve(pieces_.size());
  for (const Piece& p : pieces_) out.emplace_back(p.segment->bytes.get() + p.begin, p.end - p.begin);
  return out;
}

}  // namespace kivo::session
