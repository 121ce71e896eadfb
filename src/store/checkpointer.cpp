#include "store/checkpointer.h"

#include <utility>

#include "store/statement.h"


namespace kivo::store {

Result<std::unique_ptr<Checkpointer>> Checkpointer::Attach(sqlite3* writer, std::mutex& writerLock,
                                                           const std::string& path) {
  auto own = Connection::Open(path);
  if (!own) return own.error();
  // A connection finds the file in WAL mode only when it first reads it;
  // until then a checkpoint on it copies nothing and reports -1 log pages.
  if (Error err = Exec(own->get(), "SELECT count(*) FROM sqlite_schema")) return err;
  // No busy timeout: the log is emptied under the writer's lock, so only a
  // reader outside the store can be in the way, and for that one the store
  // must not wait; the next wake tries again.
  std::unique_ptr<Checkpointer> c(new Checkpointer(writer, writerLock, std::move(*own)));
  sqlite3_wal_hook(writer, &Checkpointer::onCommit, c.get());
  c->thread_ = std::thread([raw = c.get()] { raw->run(); });
  return c;
}

Checkpointer::Checkpointer(sqlite3* writer, std::mutex& writerLock, Connection own)
    : writer_(writer), writerLock_(writerLock), own_(std::move(own)) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(own_.get(), "PRAGMA page_size", -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW) {
    pageBytes_ = sqlite3_column_int64(st, 0);
  }
  sqlite3_finalize(st);
}

Checkpointer::~Checkpointer() {
  {
    // A commit in progress may be calling the hook.
    std::lock_guard w(writerLock_);
    sqlite3_wal_hook(writer_, nullptr, nullptr);
  }
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

int Checkpointer::onCommit(void* self, sqlite3*, const char*, int pages) {
  auto* c = static_cast<Checkpointer*>(self);
  c->logPages_.store(pages, std::memory_order_relaxed);
  // A log smaller than what was copied has been started over.
  int copied = c->copiedPages_.load(std::memory_order_relaxed);
  if (pages < copied) copied = 0;
  if (pages - copied < kWakePages) return SQLITE_OK;
  bool wake = false;
  {
    std::lock_guard lk(c->mu_);
    wake = !c->due_;
    c->due_ = true;
  }
  if (wake) c->wake_.notify_one();
  return SQLITE_OK;
}

void Checkpointer::run() {
  std::unique_lock lk(mu_);
  for (;;) {
    wake_.wait(lk, [&] { return stopping_ || due_; });
    if (stopping_) return;
    due_ = false;
    lk.unlock();
    int logPages = 0;
    int copied = 0;
    int rc = sqlite3_wal_checkpoint_v2(own_.get(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &logPages, &copied);
    checkpoints_.fetch_add(1, std::memory_order_relaxed);
    // The log as the latest commit left it: a writer that never pauses has
    // added to it while the copy ran.
    const int64_t latestPages = logPages_.load(std::memory_order_relaxed);
    if (rc == SQLITE_OK && latestPages * pageBytes_ >= kResetBytes) {
      // Most of the log is in the file now. With the writer held off, what is
      // left is copied and the file cut to nothing; the next commit starts
      // the log over from its beginning.
      std::lock_guard w(writerLock_);
      rc = sqlite3_wal_checkpoint_v2(own_.get(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, &logPages, &copied);
      if (rc == SQLITE_OK) copied = 0;  // the log is empty
    }
    if (rc == SQLITE_OK) copiedPages_.store(copied, std::memory_order_relaxed);
    if (rc != SQLITE_OK && rc != SQLITE_BUSY) {
      errors_.Report("session store checkpoint failed: ", sqlite3_errmsg(own_.get()));
    }
    lk.lock();
  }
}

}  // namespace kivo::store
