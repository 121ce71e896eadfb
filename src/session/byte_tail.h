#pragma once
// The last N bytes of a stream, kept in fixed segments that are only ever
// appended to. A reader takes a Snapshot (a few shared pointers and offsets)
// under the owner's lock and reads the bytes after releasing it: the bytes a
// snapshot covers are never written again, and a dropped segment lives on as
// long as a snapshot holds it, so any number of readers share one copy.
// Appending costs one copy per byte.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::session {

class ByteTail {
 public:
  struct Segment;

  // The kept bytes at one moment. Safe to read on any thread, without the
  // owner's lock, while the tail goes on growing.
  class Snapshot {
   public:
    size_t Size() const { return size_; }
    // The bytes, oldest first.
    std::string Str() const;
    // The same bytes in place, in order: valid while this snapshot lives.
    std::vector<std::string_view> Views() const;

   private:
    friend class ByteTail;
    struct Piece {
      std::shared_ptr<const Segment> segment;
      size_t begin = 0;
      size_t end = 0;
    };
    std::vector<Piece> pieces_;
    size_t size_ = 0;
  };

  explicit ByteTail(size_t capacity);

  void Append(std::string_view data);
  void Clear();
  size_t Size() const { return size_; }
  size_t Capacity() const { return capacity_; }
  // The kept bytes, oldest first (a copy).
  std::string Str() const { return Take().Str(); }
  // Pointers only: cheap enough to take under a lock that others wait for.
  Snapshot Take() const;

 private:
  struct Live {
    std::shared_ptr<Segment> segment;
    size_t begin = 0;  // the oldest kept byte of this segment
  };
  size_t capacity_;
  size_t segmentBytes_;
  std::vector<Live> segments_;  // oldest first; only the last one is written to
  size_t size_ = 0;
};

}  // namespace kivo::session
