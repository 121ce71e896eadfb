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
// writer. A log that keeps growing because the writer never pauses is reset
// now and then by a checkpoint that makes the writer wait for a moment.

#include <sqlite3.h>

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
  // Log bytes past which the thread resets the log even if the writer waits.
  static constexpr int64_t kResetBytes = 64 << 20;

  // Opens a second connection to path and hooks the log reports of writer.
  static Result<std::unique_ptr<Checkpointer>> Attach(sqlite3* writer, const std::string& path);
  // Unhooks the writer's connection and ends the thread. Call it before the
  // writer's connection closes.
  ~Checkpointer();
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

 private:
  Checkpointer(sqlite3* writer, Connection own);
  static int onCommit(void* self, sqlite3* db, const char* schema, int pages);
  void run();

  sqlite3* const writer_;
  Connection own_;
  int64_t pageBytes_ = 4096;
  log::RepeatLimitedLog errors_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool due_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace kivo::store
