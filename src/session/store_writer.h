#pragma once
// The one writer of a store's output chunks and session records. The output
// readers hand their chunks over and go on reading; a thread of the writer's
// own commits what has gathered in one transaction: every chunk of every
// session, and the newest record of each session once. While a commit runs the
// next batch gathers, so a flood makes big batches and a trickle small ones.
//
// The backlog (chunks queued or being committed) is bounded in bytes: an output
// reader that finds it full waits before it takes its session's lock, as it
// would wait on a pseudo-terminal nobody reads.
//
// Each session writes through a Lane of its own, which keeps the record rule:
// every change carries a version taken under the session's lock, a copy older
// than one already accepted is dropped, and once the lane is sealed (the
// session ended or its runtime closed) nothing more is accepted.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/repeat_limited_log.h"
#include "session/store.h"

namespace kivo::session {

class StoreWriter : public std::enable_shared_from_this<StoreWriter> {
 public:
  static constexpr size_t kDefaultBacklogBytes = 4 << 20;
  // How long an idle writer lets a first chunk wait for company.
  static constexpr std::chrono::milliseconds kDefaultGatherDelay{10};

  static std::shared_ptr<StoreWriter> Start(std::shared_ptr<Store> store,
                                            size_t backlogBytes = kDefaultBacklogBytes,
                                            std::chrono::milliseconds gatherDelay = kDefaultGatherDelay);
  // Commits what is left, then ends the thread.
  ~StoreWriter();
  StoreWriter(const StoreWriter&) = delete;
  StoreWriter& operator=(const StoreWriter&) = delete;

  class Lane;
  std::shared_ptr<Lane> OpenLane(std::string sessionID);

  // Waits until everything accepted before the call is committed; the error of
  // the last commit, success when it succeeded or nothing was pending.
  Error Flush();

 private:
  struct LaneState;

  StoreWriter(std::shared_ptr<Store> store, size_t backlogBytes, std::chrono::milliseconds gatherDelay);
  void run();
  // Expects mu_ held. Notes a lane with something to write; the new ticket.
  int64_t markDirtyLocked(const std::shared_ptr<LaneState>& lane);
  // Expects mu_ held (through lk). Waits until the commits reached ticket.
  void awaitCommitLocked(std::unique_lock<std::mutex>& lk, int64_t ticket);

  const std::shared_ptr<Store> store_;
  const size_t backlogBytes_;
  const std::chrono::milliseconds gatherDelay_;
  log::RepeatLimitedLog errors_;

  std::mutex mu_;
  std::condition_variable work_;     // something to write, or a waiter hurries
  std::condition_variable progress_; // a commit finished
  std::vector<std::shared_ptr<LaneState>> dirty_;
  std::vector<std::function<void()>> roomWaiters_;  // readers that found no room
  size_t backlog_ = 0;       // bytes of chunks queued or being committed
  int64_t accepted_ = 0;     // ticket of the latest accepted change
  int64_t committed_ = 0;    // every change up to this ticket is committed (or failed)
  int waiters_ = 0;          // callers waiting for a commit: no gathering delay
  Error lastError_;
  bool stopping_ = false;
  std::thread thread_;
};

// One session runtime's writes. Methods may be called from any thread.
class StoreWriter::Lane {
 public:
  Lane(std::shared_ptr<StoreWriter> writer, std::shared_ptr<LaneState> state)
      : writer_(std::move(writer)), state_(std::move(state)) {}

  // Waits while the writer's backlog has no room for bytes more. Call it
  // before taking the session's lock.
  void AwaitRoom(size_t bytes);
  // For a reader that must not wait (one of the shared loop's threads): true
  // when the backlog has room for bytes more; else false, and onRoom runs
  // once, on the writer's thread, when a commit has made room. It must only
  // hand the work over.
  bool HasRoomElse(size_t bytes, std::function<void()> onRoom);
  // Queues a chunk and the record copy that counts it; never waits. Call it
  // under the session's lock, in the order the chunks were read, so that a
  // record copied later is queued after every chunk it counts.
  void AddOutput(int64_t seq, std::string data, Session record, int64_t version);
  // Queues the record copy unless a newer one was accepted or the lane is
  // sealed; whether it was accepted.
  bool AddRecord(Session record, int64_t version);
  // Waits until what this lane accepted is committed; the error of the commit
  // that carried its last change.
  Error Sync();
  // AddRecord, then Sync: once it returns, the store holds this copy or a
  // newer one accepted before it (a chunk's, say), which carries its change
  // too. Nothing is waited for after the seal.
  Error Store(Session record, int64_t version);
  // Accepts nothing more, then waits until what was accepted is committed.
  void Seal();

 private:
  std::shared_ptr<StoreWriter> writer_;
  std::shared_ptr<LaneState> state_;
};

}  // namespace kivo::session
