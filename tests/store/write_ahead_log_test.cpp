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

}  // namespace
}  // namespace kivo::store
