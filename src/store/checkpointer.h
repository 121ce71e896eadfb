#pragma once
// Copies a WAL database's log back into the database file on a thread of its
// own, so that a commit never waits for that copy and its sync. SQLite's own
// automatic checkpoint runs inside the commit that crosses the threshold,
// which under a flood of output made every thousandth page's commit several
// times slower than the rest.
//
// The store's connection reports each commit's log size (Attach installs a
// WAL hook, which replaces the automatic checkpoint); past a threshold the
// thread wakes and checkpoints over its own connection without blocking the
// writer. Copying alone never makes the log file smaller, and under a writer
// that never pauses SQLite never starts the log over: once the log passes
// its bound, the thread takes the writer's lock for a moment, copies what
// is left and cuts the file to nothing.

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/error.h"
#include "common/repeat_limited_log.h"
#include "store/connection.h"

namespace kivo::store {

class Checkpointer {
 public:
  // Log pages after a commit that wake the thread (SQLite's own default).
  static constexpr int kWakePages = 1000;
  // Log bytes past which the thread empties the log while the writer waits.
  static constexpr int64_t kResetBytes = 64 << 20;

  // Opens a second connection to path and hooks the log reports of writer.
  // writerLock is the lock every use of writer is made under; the thread
  // takes it only to empty the log.
  static Result<std::unique_ptr<Checkpointer>> Attach(sqlite3* writer, std::mutex& writerLock,
                                                      const std::string& path);
  // Unhooks the writer's connection and ends the thread. Call it before the
  // writer's connection closes, without holding writerLock.
  ~Checkpointer();
  Checkpointer(const Checkpointer&) = delete;
  // Checkpoints run so far, for the store's own figures.
  int64_t Checkpoints() const { return checkpoints_.load(std::memory_order_relaxed); }
  Checkpointer& operator=(const Checkpointer&) = delete;

 private:
  Checkpointer(sqlite3* writer, std::mutex& writerLock, Connection own);
  static int onCommit(void* self, sqlite3* db, const char* schema, int pages);
  void run();

  sqlite3* const writer_;
  std::mutex& writerLock_;
  Connection own_;
  int64_t pageBytes_ = 4096;
  std::atomic<int> logPages_{0};  // the log's size after the latest commit
  // The log pages the latest checkpoint copied. The log keeps its copied
  // pages until SQLite starts it over, so its size alone would wake the
  // thread after every commit of a flood, each wake costing two syncs.
  std::atomic<int> copiedPages_{0};
  std::atomic<int64_t> checkpoints_{0};
  log::RepeatLimitedLog errors_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool due_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace kivo::store
