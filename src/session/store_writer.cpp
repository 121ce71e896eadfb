#include "session/store_writer.h"

#include <optional>

#include <fmt/format.h>

#include "common/context.h"

namespace kivo::session {

// Guarded by the writer's mu_.
struct StoreWriter::LaneState {
  explicit LaneState(std::string id) : sessionID(std::move(id)) {}

  const std::string sessionID;
  std::vector<OutputChunk> chunks;  // in read order
  std::optional<Session> record;    // the newest accepted copy not yet taken
  int64_t acceptedVersion = 0;
  int64_t lastTicket = 0;  // ticket of the latest accepted change
  bool dirty = false;      // listed in dirty_
  bool sealed = false;
  Error lastError;         // of the commit that carried the lane's latest taken change
};

std::shared_ptr<StoreWriter> StoreWriter::Start(std::shared_ptr<Store> store, size_t backlogBytes,
                                                std::chrono::milliseconds gatherDelay) {
  std::shared_ptr<StoreWriter> w(new StoreWriter(std::move(store), backlogBytes, gatherDelay));
  w->thread_ = std::thread([raw = w.get()] { raw->run(); });
  return w;
}

StoreWriter::StoreWriter(std::shared_ptr<Store> store, size_t backlogBytes, std::chrono::milliseconds gatherDelay)
    : store_(std::move(store)), backlogBytes_(backlogBytes), gatherDelay_(gatherDelay) {}

StoreWriter::~StoreWriter() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stopping_ = true;
  }
  work_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::shared_ptr<StoreWriter::Lane> StoreWriter::OpenLane(std::string sessionID) {
  return std::make_shared<Lane>(shared_from_this(), std::make_shared<LaneState>(std::move(sessionID)));
}

Error StoreWriter::Flush() {
  std::unique_lock<std::mutex> lk(mu_);
  awaitCommitLocked(lk, accepted_);
  return lastError_;
}

int64_t StoreWriter::markDirtyLocked(const std::shared_ptr<LaneState>& lane) {
  lane->lastTicket = ++accepted_;
  const bool first = dirty_.empty();
  if (!lane->dirty) {
    lane->dirty = true;
    dirty_.push_back(lane);
  }
  // The writer waits for a first change, or gathers until its backlog is half
  // full: any other change would only wake it to wait again.
  if (first || backlog_ * 2 >= backlogBytes_) work_.notify_one();
  return lane->lastTicket;
}

void StoreWriter::awaitCommitLocked(std::unique_lock<std::mutex>& lk, int64_t ticket) {
  if (committed_ >= ticket) return;
  ++waiters_;
  work_.notify_one();
  progress_.wait(lk, [&] { return committed_ >= ticket; });
  --waiters_;
}

void StoreWriter::run() {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    if (dirty_.empty()) {
      if (stopping_) return;
      work_.wait(lk, [&] { return stopping_ || !dirty_.empty(); });
      if (dirty_.empty()) continue;
      // Woken from idle: a short wait lets a burst share one commit and lets a
      // record changed several times be written once. A flood needs none (the
      // next batch gathers while one commits), and a waiter or a half-full
      // backlog cuts it short.
      work_.wait_for(lk, gatherDelay_, [&] { return stopping_ || waiters_ > 0 || backlog_ * 2 >= backlogBytes_; });
    }

    StoreBatch batch;
    std::vector<std::shared_ptr<LaneState>> lanes;
    lanes.swap(dirty_);
    size_t bytes = 0;
    for (const auto& lane : lanes) {
      lane->dirty = false;
      for (auto& c : lane->chunks) {
        bytes += c.Data.size();
        batch.Chunks.push_back(std::move(c));
      }
      lane->chunks.clear();
      if (lane->record) {
        batch.Sessions.push_back(std::move(*lane->record));
        lane->record.reset();
      }
    }
    const int64_t through = accepted_;
    const size_t chunkCount = batch.Chunks.size();
    const size_t recordCount = batch.Sessions.size();

    lk.unlock();
    Error err = store_->WriteBatch(Context::Background(), batch);
    if (err) {
      // A lost chunk is never written again; say so, but once per kind of
      // failure rather than once per chunk.
      errors_.Report(fmt::format("session store write failed ({} output chunks and {} records lost): ",
                                 chunkCount, recordCount),
                     err.message());
    }
    batch = StoreBatch{};
    lk.lock();

    for (const auto& lane : lanes) lane->lastError = err;
    lastError_ = err;
    committed_ = through;
    backlog_ -= bytes;
    progress_.notify_all();
    if (!roomWaiters_.empty()) {
      std::vector<std::function<void()>> room;
      room.swap(roomWaiters_);
      lk.unlock();
      for (auto& fn : room) fn();
      room.clear();
      lk.lock();
    }
  }
}

void StoreWriter::Lane::AwaitRoom(size_t bytes) {
  StoreWriter& w = *writer_;
  std::unique_lock<std::mutex> lk(w.mu_);
  // An empty backlog always takes the chunk, however big.
  w.progress_.wait(lk, [&] { return w.backlog_ == 0 || w.backlog_ + bytes <= w.backlogBytes_; });
}

bool StoreWriter::Lane::HasRoomElse(size_t bytes, std::function<void()> onRoom) {
  StoreWriter& w = *writer_;
  std::lock_guard<std::mutex> lk(w.mu_);
  if (w.backlog_ == 0 || w.backlog_ + bytes <= w.backlogBytes_) return true;
  w.roomWaiters_.push_back(std::move(onRoom));
  return false;
}

void StoreWriter::Lane::AddOutput(int64_t seq, std::string data, Session record, int64_t version) {
  StoreWriter& w = *writer_;
  std::lock_guard<std::mutex> lk(w.mu_);
  LaneState& st = *state_;
  if (st.sealed) return;
  w.backlog_ += data.size();
  st.chunks.push_back(OutputChunk{st.sessionID, seq, std::move(data)});
  if (version > st.acceptedVersion) {
    st.acceptedVersion = version;
    st.record = std::move(record);
  }
  w.markDirtyLocked(state_);
}

bool StoreWriter::Lane::AddRecord(Session record, int64_t version) {
  StoreWriter& w = *writer_;
  std::lock_guard<std::mutex> lk(w.mu_);
  LaneState& st = *state_;
  if (st.sealed || version <= st.acceptedVersion) return false;
  st.acceptedVersion = version;
  st.record = std::move(record);
  w.markDirtyLocked(state_);
  return true;
}

Error StoreWriter::Lane::Sync() {
  StoreWriter& w = *writer_;
  std::unique_lock<std::mutex> lk(w.mu_);
  w.awaitCommitLocked(lk, state_->lastTicket);
  return state_->lastError;
}

Error StoreWriter::Lane::Store(Session record, int64_t version) {
  if (!AddRecord(std::move(record), version)) {
    std::lock_guard<std::mutex> lk(writer_->mu_);
    if (state_->sealed) return Error();
  }
  return Sync();
}

void StoreWriter::Lane::Seal() {
  StoreWriter& w = *writer_;
  std::unique_lock<std::mutex> lk(w.mu_);
  state_->sealed = true;
  w.awaitCommitLocked(lk, state_->lastTicket);
}

}  // namespace kivo::session
