#pragma once
// The last N bytes of a stream. Appending never moves the kept bytes, so a
// 1 MiB tail fed 8 KiB at a time costs one copy per byte, not one per chunk.

#include <cstddef>
#include <string>
#include <string_view>

namespace kivo::session {

class ByteTail {
 public:
  explicit ByteTail(size_t capacity) : capacity_(capacity) {}

  void Append(std::string_view data);
  void Clear();
  size_t Size() const { return size_; }
  size_t Capacity() const { return capacity_; }
  // The kept bytes, oldest first.
  std::string Str() const;

 private:
  size_t capacity_;
  std::string ring_;  // grows up to capacity_, then wraps
  size_t start_ = 0;  // index of the oldest byte once wrapped
  size_t size_ = 0;
};

}  // namespace kivo::session
