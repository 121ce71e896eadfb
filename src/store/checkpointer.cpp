#include "store/checkpointer.h"

#include <utility>

#include "store/statement.h"


namespace kivo::store {

Result<std::unique_ptr<Checkpointer>> Checkpointer::Attach(sqlite3* writer, const std::string& path) {
  auto own = Connection::Open(path);
  if (!own) return own.error();
  // The resetting checkpoint waits for the writer's transaction to end.
  if (Error err = Exec(own->get(), "PRAGMA busy_timeout = 5000")) return err;
  std::unique_ptr<Checkpointer> c(new Checkpointer(writer, std::move(*own)));
  sqlite3_wal_hook(writer, &Checkpointer::onCommit, c.get());
  c->thread_ = std::thread([raw = c.get()] { raw->run(); });
  return c;
}

Checkpointer::Checkpointer(sqlite3* writer, Connection own) : writer_(writer), own_(std::move(own)) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(own_.get(), "PRAGMA page_size", -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW) {
    pageBytes_ = sqlite3_column_int64(st, 0);
  }
  sqlite3_finalize(st);
}

Checkpointer::~Checkpointer() {
  // The writer's connection is used under its store's lock, or not at all
  // any more, when the store closes: the hook goes before this object does.
  sqlite3_wal_hook(writer_, nullptr, nullptr);
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

int Checkpointer::onCommit(void* self, sqlite3*, const char*, int pages) {
  if (pages < kWakePages) return SQLITE_OK;
  auto* c = static_cast<Checkpointer*>(self);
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
    if (rc == SQLITE_OK && static_cast<int64_t>(logPages) * pageBytes_ >= kResetBytes) {
      // Most of the log is in the file now: what is left is copied while the
      // writer waits, and its next commit starts the log over.
      rc = sqlite3_wal_checkpoint_v2(own_.get(), nullptr, SQLITE_CHECKPOINT_RESTART, &logPages, &copied);
    }
    if (rc != SQLITE_OK && rc != SQLITE_BUSY) {
      errors_.Report("session store checkpoint failed: ", sqlite3_errmsg(own_.get()));
    }
    lk.lock();
  }
}

}  // namespace kivo::store
