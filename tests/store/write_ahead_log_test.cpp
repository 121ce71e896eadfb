// The store's write-ahead log is copied back into the database file and cut
// back while sessions keep writing, on a real database file.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "common/context.h"
#include "session/session.h"
#include "store/checkpointer.h"
#include "store/connection.h"
#include "store/statement.h"
#include "store/sqlite_store.h"
#include "store_test_support.h"

namespace kivo::store {
namespace {

using testing::RawDb;
using testing::TempDir;

int64_t FileBytes(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

// What the writers saw of the log after their commits.
struct LogWatch {
  std::atomic<int64_t> peak{0};
  std::atomic<bool> reached_bound{false};
  std::atomic<bool> back_under_bound{false};

  void Saw(int64_t bytes) {
    int64_t p = peak.load();
    while (bytes > p && !peak.compare_exchange_weak(p, bytes)) {
    }
    if (bytes >= Checkpointer::kResetBytes) {
      reached_bound = true;
    } else if (reached_bound) {
      back_under_bound = true;
    }
  }
};

TEST(WriteAheadLog, ShrinksBackUnderItsBoundWhileSessionsKeepWriting) {
  TempDir dir;
  const std::string path = dir.File("kivo.db");
  auto opened = SQLite::Open(path);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  SQLite& store = **opened;
  const auto ctx = Context::Background();

  // Two sessions write output chunks with their records, as the runtime does,
  // and look at the log after every commit so its peak is never missed. They
  // stop once the log has been cut back under its bound, or once it has grown
  // far past it, which no checkpoint that works lets it do.
  constexpr int kSessions = 2;
  constexpr int64_t kChunkBytes = 8 * 1024;
  constexpr int64_t kGivenUpBytes = 8 * Checkpointer::kResetBytes;
  const std::string chunk(kChunkBytes, 'x');
  const std::string wal = path + "-wal";
  LogWatch watch;
  std::vector<Error> errors(kSessions);
  std::vector<int64_t> written(kSessions, 0);
  std::vector<session::Session> sessions(kSessions);
  for (int i = 0; i < kSessions; ++i) {
    sessions[i].ID = "sess-" + std::to_string(i);
    sessions[i].Status = session::SessionStatus::kRunning;
    sessions[i].CreatedAt = sessions[i].UpdatedAt = Now();
    ASSERT_TRUE(store.CreateSession(ctx, sessions[i]).ok());
  }
  std::vector<std::thread> writers;
  for (int i = 0; i < kSessions; ++i) {
    writers.emplace_back([&, i] {
      session::StoreBatch batch;
      batch.Chunks.resize(1);
      batch.Chunks[0].SessionID = sessions[i].ID;
      batch.Chunks[0].Data = chunk;
      batch.Sessions = {sessions[i]};
      for (int64_t seq = 0; !watch.back_under_bound && watch.peak < kGivenUpBytes; ++seq) {
        batch.Chunks[0].Seq = seq;
        batch.Sessions[0].HistorySize = seq;
        errors[i] = store.WriteBatch(ctx, batch);
        if (!errors[i].ok()) return;
        written[i] = seq + 1;
        watch.Saw(FileBytes(wal));
      }
    });
  }
  for (auto& w : writers) w.join();
  for (const auto& err : errors) ASSERT_TRUE(err.ok()) << err.message();

  EXPECT_TRUE(watch.reached_bound) << "peak " << watch.peak;
  EXPECT_TRUE(watch.back_under_bound) << "the log grew to " << watch.peak << " bytes";
  // Every chunk is in the database, whether its page is in the file or the log.
  ASSERT_TRUE(store.Close().ok());
  RawDb raw(path);
  for (int i = 0; i < kSessions; ++i) {
    EXPECT_EQ(raw.Int("SELECT count(*) FROM session_output_chunks WHERE session_id='" +
                      sessions[i].ID + "'"),
              written[i]);
  }
}

// Once the log is past the wake threshold it keeps its copied pages until
// SQLite starts it over; a checkpoint for every later commit would cost two
// syncs each. The thread wakes again only once as many new pages have come.
TEST(WriteAheadLog, ACheckpointWaitsForAThresholdOfNewPages) {
  TempDir dir;
  const std::string path = dir.File("wal.db");
  auto conn = Connection::Open(path);
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  sqlite3* db = conn->get();
  ASSERT_TRUE(Exec(db, "PRAGMA journal_mode = WAL").ok());
  ASSERT_TRUE(Exec(db, "CREATE TABLE t (b BLOB)").ok());
  std::mutex writerLock;
  auto attached = Checkpointer::Attach(db, writerLock, path);
  ASSERT_TRUE(attached.ok()) << attached.error().message();
  Checkpointer& checkpointer = **attached;
  const auto insert = [&](size_t bytes) {
    std::lock_guard lk(writerLock);
    return Exec(db, "INSERT INTO t VALUES (zeroblob(" + std::to_string(bytes) + "))");
  };
  const auto waitFor = [&](auto done) {
    for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
  };

  // Past the threshold, a page and more a commit, until a checkpoint ran.
  for (int i = 0; i < 10 * Checkpointer::kWakePages && checkpointer.Checkpoints() == 0; ++i) {
    ASSERT_TRUE(insert(5000).ok());
  }
  ASSERT_TRUE(waitFor([&] { return checkpointer.Checkpoints() >= 1; }));
  // A read transaction held open from here keeps SQLite from starting the
  // log over, as a flood's steady commits do; the thread copies up to it.
  auto reader = Connection::Open(path);
  ASSERT_TRUE(reader.ok());
  ASSERT_TRUE(Exec(reader->get(), "BEGIN").ok());
  ASSERT_TRUE(Exec(reader->get(), "SELECT count(*) FROM t").ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const int64_t settled = checkpointer.Checkpoints();

  // Small commits, each given time to wake the thread: far fewer new pages
  // than the threshold, so at most the one checkpoint that copies up to the
  // reader.
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(insert(10).ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_LE(checkpointer.Checkpoints(), settled + 2);
  const int64_t afterSmall = checkpointer.Checkpoints();

  // A threshold of new pages wakes it again.
  for (int i = 0; i < Checkpointer::kWakePages; ++i) ASSERT_TRUE(insert(5000).ok());
  EXPECT_TRUE(waitFor([&] { return checkpointer.Checkpoints() > afterSmall; }));
  ASSERT_TRUE(Exec(reader->get(), "COMMIT").ok());
}

}  // namespace
}  // namespace kivo::store
