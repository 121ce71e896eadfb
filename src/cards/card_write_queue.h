#pragma once
// A session's card writes in the order they were issued, drained by a few
// threads shared by every session of the process.
//
// A write is a closure that makes the platform request about one card (a
// create, a patch, a retirement) and takes its answer. A session's writes
// must go out in the order issued and never two at once, but a write may
// take a platform round trip or more: so no lock orders them, and no thread
// is started for one. Each session has a CardWriteQueue; the CardWritePool
// runs the front write of a queue that has one, one write at a time per
// queue, and goes on to other queues in between, so sessions are served in
// parallel and a slow card holds up only its own session.
//
//   CardWriteQueue::Post  queues a write and returns at once
//   CardWriteQueue::Run   queues a write and returns once it has run (or
//                         was dropped); from a write of the same queue it
//                         runs at once, inline, as part of that write
//
// Lifetime: the pool joins its threads on destruction, after the write each
// of them is on; writes still queued then are dropped. A queue destroyed
// with writes queued drops them; a write already running finishes on its
// pool thread (it holds what it needs). A dropped write's closure is
// destroyed without being called.

#include <cstddef>
#include <functional>
#include <memory>

namespace kivo::cards {

class CardWritePool {
 public:
  explicit CardWritePool(size_t threads);
  ~CardWritePool();
  CardWritePool(const CardWritePool&) = delete;
  CardWritePool& operator=(const CardWritePool&) = delete;

  size_t Threads() const;

  // The process's pool (kSharedThreads), never destroyed: a session may
  // still post while the process exits.
  static CardWritePool& Shared();
  static constexpr size_t kSharedThreads = 8;

  struct Impl;

 private:
  friend class CardWriteQueue;
  std::shared_ptr<Impl> impl_;
};

class CardWriteQueue {
 public:
  explicit CardWriteQueue(CardWritePool& pool = CardWritePool::Shared());
  ~CardWriteQueue();
  CardWriteQueue(const CardWriteQueue&) = delete;
  CardWriteQueue& operator=(const CardWriteQueue&) = delete;

  void Post(std::function<void()> write);
  // True when write ran, false when it was dropped (the pool or the queue
  // was shut down first).
  bool Run(std::function<void()> write);

  // Whether the calling thread is running a write of this queue.
  bool InWrite() const;

  struct Lane;

 private:
  std::shared_ptr<Lane> lane_;
};

}  // namespace kivo::cards
