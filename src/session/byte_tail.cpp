#include "session/byte_tail.h"

#include <algorithm>
#include <cstring>

namespace kivo::session {

void ByteTail::Append(std::string_view data) {
  if (capacity_ == 0 || data.empty()) return;
  if (data.size() >= capacity_) {
    ring_.assign(data.substr(data.size() - capacity_));
    start_ = 0;
    size_ = capacity_;
    return;
  }
  if (ring_.size() < capacity_) {
    // Still filling: plain appends until the ring reaches its capacity.
    size_t room = capacity_ - ring_.size();
    size_t n = std::min(room, data.size());
    ring_.append(data.substr(0, n));
    size_ = ring_.size();
    data.remove_prefix(n);
    if (data.empty()) return;
    start_ = 0;
  }
  // Full: overwrite the oldest bytes, starting at start_.
  while (!data.empty()) {
    size_t n = std::min(data.size(), capacity_ - start_);
    std::memcpy(ring_.data() + start_, data.data(), n);
    start_ = (start_ + n) % capacity_;
    data.remove_prefix(n);
  }
  size_ = capacity_;
}

void ByteTail::Clear() {
  ring_.clear();
  start_ = 0;
  size_ = 0;
}

std::string ByteTail::Str() const {
  if (ring_.size() < capacity_ || start_ == 0) return ring_;
  std::string out;
  out.reserve(capacity_);
  out.append(ring_, start_, std::string::npos);
  out.append(ring_, 0, start_);
  return out;
}

}  // namespace kivo::session
