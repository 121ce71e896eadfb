// The store writer: batches of chunks and records on the real SQLite store,
// the record version rule, the flush at a session's end, the bounded backlog
// and the logging of store failures; then floods from real shells.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "common/log.h"
#include "counter_lines.h"
#include "manager_test_support.h"
#include "session/store_writer.h"

namespace kivo::session {
namespace {

using testing::Eventually;
using testing::ForwardingStore;
using testing::ManagerEnv;

// Drives a StoreWriter and its lanes against a SQLite file in a temporary directory, then runs
// whole sessions whose real shells flood the same kind of store. In the direct tests the writer
// goes through a forwarding store whose beforeBatch hook can hold or fail a batch, while the
// expectations read the database itself. A session's row is created before its lane is used, and
// the database is read only after a Flush, Store or Seal has waited for the commit. The flood
// tests compare the stored chunks, the output and the record's HistorySize with each other.
class WriterOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::SQLite::Open(dir_.path() + "/kivo.db");
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    sqlite_ = std::shared_ptr<store::SQLite>(std::move(*opened));
    // Both pointers lead to the same database. The writer gets the forwarding store, so a test can
    // step in before a batch, while the fixture's own writes and reads use sqlite_ and do not pass
    // the hook.
    store_ = std::make_shared<ForwardingStore>(sqlite_);
  }

  // The row starts with the name "first", so a test can tell a record that was never overwritten
  // from one that was.
  Session NewSession(const std::string& id) {
    Session s;
    s.ID = id;
    s.Name = "first";
    s.Status = SessionStatus::kRunning;
    s.CreatedAt = s.UpdatedAt = Now();
    s.Live = true;
    EXPECT_FALSE(sqlite_->CreateSession(Context::Background(), s));
    return s;
  }
  // A failed read is reported with the id and yields an empty Session, so the caller's own checks
  // still run instead of touching a result that is not there.
  Session Stored(const std::string& id) {
    auto got = sqlite_->GetSession(Context::Background(), id);
    EXPECT_TRUE(got.ok() && got->found) << id;
    return got.ok() ? got->value : Session{};
  }
  std::string dbPath() const { return dir_.path() + "/kivo.db"; }

  // Members are destroyed in reverse order, so being declared first keeps the directory in place
  // until both store pointers have been let go.
  testing::TempDir dir_;
  std::shared_ptr<store::SQLite> sqlite_;
  std::shared_ptr<ForwardingStore> store_;
};

// One step on a lane: a record copy named name with its version, a chunk, or the seal.
struct Step {
  enum Kind { kRecord, kChunk, kSync, kSeal } kind;
  // The defaults let a sync or a seal be written as its kind alone, and a record needs the last
  // value only when it is expected to be refused.
  std::string name = "";
  int64_t version = 0;
  bool accepted = true;  // for kRecord
};

// Each case replays its steps on a fresh row, writer and lane. AddRecord tells at once whether a
// copy was taken: after version 2, both version 1 and another version 2 give false, so only a
// strictly higher version gets in.
TEST_F(WriterOnDisk, OlderCopiesNeverOverwriteNewerAndNothingFollowsTheSeal) {
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::string storedName;
    size_t storedChunks;
  };
  const std::vector<Case> cases = {
      {"a newer copy replaces an older one",
       {{Step::kRecord, "a", 1}, {Step::kRecord, "b", 2}}, "b", 0},
      {"an older copy after a newer one is dropped",
       {{Step::kRecord, "b", 2}, {Step::kRecord, "a", 1, false}}, "b", 0},
      {"an older copy after the newer one was committed is dropped",
       {{Step::kRecord, "b", 2}, {Step::kSync}, {Step::kRecord, "a", 1, false}}, "b", 0},
      {"a copy of the same version is dropped",
       {{Step::kRecord, "b", 2}, {Step::kRecord, "c", 2, false}}, "b", 0},
      {"a chunk's copy older than an accepted one leaves the record alone",
       {{Step::kRecord, "b", 5}, {Step::kChunk, "chunk", 4}}, "b", 1},
      {"nothing is written after the seal",
       {{Step::kChunk, "chunk", 1}, {Step::kRecord, "end", 2}, {Step::kSeal},
        {Step::kRecord, "late", 3, false}, {Step::kChunk, "late", 4}},
       "end", 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = "sess-rule-" + std::to_string(n++);
    Session rec = NewSession(id);
    auto writer = StoreWriter::Start(store_);
    auto lane = writer->OpenLane(id);
    int64_t seq = 0;
    for (const auto& st : c.steps) {
      rec.Name = st.name;
      switch (st.kind) {
        case Step::kRecord:
          EXPECT_EQ(lane->AddRecord(rec, st.version), st.accepted) << st.name;
          break;
        case Step::kChunk:
          // seq counts chunks alone, from 0. No result is checked for a chunk here, so one handed
          // over after the seal shows only in the final count, which has to stay at 1.
          lane->AddOutput(seq++, "x", rec, st.version);
          break;
        case Step::kSync:
          // Puts the newer copy into the database before the older one arrives, so the version
          // rule is also tried when no newer copy is left in the queue.
          EXPECT_FALSE(lane->Sync());
          break;
        case Step::kSeal:
          lane->Seal();
          break;
      }
    }
    // Without this the reads below could come while the writer is still gathering its batch.
    EXPECT_FALSE(writer->Flush());
    EXPECT_EQ(Stored(id).Name, c.storedName);
    EXPECT_EQ(testing::StoredSeqs(dbPath(), id).size(), c.storedChunks);
  }
}

// A record stored while a newer copy (a chunk's) waits for its commit is
// reported stored only once that copy is: it carries the older one's change.
// Nothing would commit on its own here, the writer's gathering delay being an
// hour.
TEST_F(WriterOnDisk, StoringAnOlderCopyWaitsForTheNewerOnesCommit) {
  struct Case {
    const char* what;
    // The higher version wins and a tie goes to the copy that came first: 1 then 2 leaves
    // "stored", while 5 then 4 and 4 then 4 both leave "chunk".
    int64_t chunkVersion, storedVersion;
    std::string storedName;
  };
  const std::vector<Case> cases = {
      {"the copy is the newest", 1, 2, "stored"},
      {"a chunk's copy is newer", 5, 4, "chunk"},
      {"a chunk's copy has the same version", 4, 4, "chunk"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = "sess-store-" + std::to_string(n++);
    Session rec = NewSession(id);
    auto writer = StoreWriter::Start(store_, StoreWriter::kDefaultBacklogBytes, std::chrono::hours(1));
    auto lane = writer->OpenLane(id);
    rec.Name = "chunk";
    lane->AddOutput(0, "x", rec, c.chunkVersion);
    rec.Name = "stored";
    // No Flush follows, so Store must have committed both the chunk and the winning copy by the
    // time it returns. Otherwise the row would still be named "first" and hold no chunk.
    EXPECT_FALSE(lane->Store(rec, c.storedVersion));
    EXPECT_EQ(Stored(id).Name, c.storedName);
    EXPECT_EQ(testing::StoredSeqs(dbPath(), id).size(), 1u);
  }
  // After the seal nothing is queued and nothing is waited for.
  Session rec = NewSession("sess-store-sealed");
  auto writer = StoreWriter::Start(store_, StoreWriter::kDefaultBacklogBytes, std::chrono::hours(1));
  auto lane = writer->OpenLane(rec.ID);
  lane->Seal();
  rec.Name = "late";
  // Dropping the copy counts as no error, so the unchanged name is what shows that nothing was
  // written.
  EXPECT_FALSE(lane->Store(rec, 1));
  EXPECT_EQ(Stored(rec.ID).Name, "first");
}

// The end of a session comes while its chunks still wait for a commit: the
// seal commits them, then the final record, without waiting for the writer's
// gathering delay.
TEST_F(WriterOnDisk, TheEndOfASessionCommitsEveryQueuedChunkFirst) {
  const std::string id = "sess-end";
  Session rec = NewSession(id);
  auto writer = StoreWriter::Start(store_, StoreWriter::kDefaultBacklogBytes, std::chrono::hours(1));
  auto lane = writer->OpenLane(id);
  int64_t version = 0;
  for (int64_t seq = 0; seq < 50; ++seq) {
    const std::string data = "line " + std::to_string(seq) + "\r\n";
    rec.HistorySize += static_cast<int64_t>(data.size());
    lane->AddOutput(seq, data, rec, ++version);
  }
  rec.Status = SessionStatus::kExited;
  rec.Live = false;
  // Takes version 51, one above the last chunk's 50. With an equal or lower number the version
  // rule would refuse the final state.
  EXPECT_TRUE(lane->AddRecord(rec, ++version));
  lane->Seal();

  auto seqs = testing::StoredSeqs(dbPath(), id);
  ASSERT_EQ(seqs.size(), 50u);
  for (size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], static_cast<int64_t>(i));
  auto out = sqlite_->Output(Context::Background(), id);
  ASSERT_TRUE(out.ok());
  const Session stored = Stored(id);
  EXPECT_EQ(stored.Status, SessionStatus::kExited);
  EXPECT_FALSE(stored.Live);
  // Ten lines of 8 bytes and forty of 9 make 440 bytes, which the record and the stored output
  // must both show.
  EXPECT_EQ(stored.HistorySize, static_cast<int64_t>(out->size()));
}

// A store that does not keep up holds the readers once the backlog is full;
// when it catches up, every chunk lands.
TEST_F(WriterOnDisk, TheBacklogIsBoundedAndTheReaderWaitsForRoom) {
  const std::string id = "sess-flood";
  Session rec = NewSession(id);
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool open = false;
  // Holds every batch until the gate opens; after that the condition is already true and later
  // batches pass at once. The gate is declared before the writer, so it still exists while the
  // writer is being let go.
  store_->beforeBatch = [&] {
    std::unique_lock<std::mutex> lk(gateMu);
    gateCv.wait(lk, [&] { return open; });
    return Error();
  };
  constexpr size_t kChunk = 8192;
  // Eight chunks of 8192 bytes, 65536 in all, fill the backlog. The reader has 64 chunks to hand
  // over, so it cannot finish while the gate is shut.
  constexpr size_t kBacklog = 8 * kChunk;
  constexpr int kChunks = 64;
  auto writer = StoreWriter::Start(store_, kBacklog, std::chrono::milliseconds(1));
  auto lane = writer->OpenLane(id);
  std::atomic<int> handed{0};
  std::thread reader([&] {
    for (int i = 0; i < kChunks; ++i) {
      // Room is awaited for the same size that is then added, and the counter rises after both, so
      // it counts only chunks that were let in.
      lane->AwaitRoom(kChunk);
      lane->AddOutput(i, std::string(kChunk, 'z'), rec, i + 1);
      ++handed;
    }
  });
  // 65536 / 8192 = 8. Bytes in the batch stuck at the gate still count against the backlog, as
  // they are not committed yet, so the ninth chunk finds no room.
  ASSERT_TRUE(Eventually([&] { return handed.load() == static_cast<int>(kBacklog / kChunk); }));
  // Held, not dropped: the reader stays at the bound while the store is stuck.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(handed.load(), static_cast<int>(kBacklog / kChunk));
  {
    std::lock_guard<std::mutex> lk(gateMu);
    open = true;
  }
  gateCv.notify_all();
  // The reader must be done before the flush, or chunks queued after it could be missing from the
  // count.
  reader.join();
  EXPECT_FALSE(writer->Flush());
  auto seqs = testing::StoredSeqs(dbPath(), id);
  ASSERT_EQ(seqs.size(), static_cast<size_t>(kChunks));
  for (int i = 0; i < kChunks; ++i) EXPECT_EQ(seqs[i], i);
}

// A reader that must not wait asks for room instead: with the backlog full it
// is told no and called back once a commit has made room, on the writer's
// thread; every chunk it then hands over lands.
TEST_F(WriterOnDisk, AReaderThatMustNotWaitIsCalledBackWhenThereIsRoom) {
  const std::string id = "sess-held";
  Session rec = NewSession(id);
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool open = false;
  store_->beforeBatch = [&] {
    std::unique_lock<std::mutex> lk(gateMu);
    gateCv.wait(lk, [&] { return open; });
    return Error();
  };
  constexpr size_t kChunk = 8192;
  // Room for exactly four chunks, 32768 bytes, so the loop below fills it to the last byte and the
  // fifth request is the first to be refused.
  constexpr size_t kBacklog = 4 * kChunk;
  auto writer = StoreWriter::Start(store_, kBacklog, std::chrono::milliseconds(1));
  auto lane = writer->OpenLane(id);
  std::atomic<int> calledBack{0};
  int64_t seq = 0;
  for (; seq < 4; ++seq) {
    // A yes must not keep the callback. The count ends at 1, which leaves the single refusal
    // further down as its only source.
    ASSERT_TRUE(lane->HasRoomElse(kChunk, [&] { ++calledBack; }));
    lane->AddOutput(seq, std::string(kChunk, 'h'), rec, seq + 1);
  }
  EXPECT_FALSE(lane->HasRoomElse(kChunk, [&] { ++calledBack; })) << "the backlog is full";
  // Gives a callback made too early time to show up; the gate is still shut, so nothing can have
  // been committed.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(calledBack.load(), 0) << "no room has been made";
  {
    std::lock_guard<std::mutex> lk(gateMu);
    open = true;
  }
  gateCv.notify_all();
  ASSERT_TRUE(Eventually([&] { return calledBack.load() == 1; }));
  EXPECT_TRUE(lane->HasRoomElse(kChunk, [&] { ++calledBack; }));
  // seq was left at 4 by the loop, so this is the fifth chunk and continues the numbering without
  // a gap.
  lane->AddOutput(seq, std::string(kChunk, 'h'), rec, seq + 1);
  EXPECT_FALSE(writer->Flush());
  EXPECT_EQ(testing::StoredSeqs(dbPath(), id).size(), 5u);
  EXPECT_EQ(calledBack.load(), 1) << "called back once";
}

// The search goes on one character after the last match's start, so overlapping matches count too:
// "aa" is found twice in "aaa".
size_t CountOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST_F(WriterOnDisk, AStoreFailureIsLoggedOncePerKindNotOncePerChunk) {
  const std::string id = "sess-fail";
  Session rec = NewSession(id);
  std::string failure;
  std::mutex mu;
  // The hook may run on another thread than the one that changes failure, hence the lock. An empty
  // text lets the batch through.
  store_->beforeBatch = [&] {
    std::lock_guard<std::mutex> lk(mu);
    return failure.empty() ? Error() : Error::New(failure);
  };
  auto writer = StoreWriter::Start(store_);
  auto lane = writer->OpenLane(id);
  // Whatever was captured earlier is thrown away right after this, so the counts below cover this
  // test's failures alone.
  log::SetCaptureForTesting(true);
  (void)log::TakeCapturedForTesting();
  // The first kind comes back after the second. Its count must still be 1, so a kind stays known
  // even when another was logged in between.
  const std::vector<std::string> kinds = {"disk I/O error", "database or disk is full", "disk I/O error"};
  int64_t seq = 0;
  for (const auto& kind : kinds) {
    {
      std::lock_guard<std::mutex> lk(mu);
      failure = kind;
    }
    for (int i = 0; i < 40; ++i) {
      lane->AddOutput(seq, "chunk", rec, seq + 1);
      ++seq;
      // Flushing after each chunk makes every chunk a failed write of its own. That gives 120
      // failures in three runs of 40, where a single batch would prove little about repeated
      // logging.
      EXPECT_TRUE(writer->Flush().message() == kind);
    }
  }
  const std::string logged = log::TakeCapturedForTesting();
  log::SetCaptureForTesting(false);
  EXPECT_EQ(CountOf(logged, "disk I/O error"), 1u) << logged;
  EXPECT_EQ(CountOf(logged, "database or disk is full"), 1u) << logged;
  EXPECT_EQ(CountOf(logged, "session store write failed"), 2u) << logged;
}

// ----- floods from real shells -----

void CheckStoredHistory(ManagerEnv& env, const std::string& id) {
  auto out = env.store->Output(Context::Background(), id);
  ASSERT_TRUE(out.ok());
  auto rec = env.store->GetSession(Context::Background(), id);
  ASSERT_TRUE(rec.ok() && rec->found);
  // The record travels with the chunks, so its size must match the bytes stored, even when the
  // session was cut off in the middle.
  EXPECT_EQ(rec->value.HistorySize, static_cast<int64_t>(out->size()));
  auto seqs = testing::StoredSeqs(env.dbPath(), id);
  ASSERT_FALSE(seqs.empty());
  // Each number must equal its position, so a lost, repeated or misplaced chunk fails at the first
  // place where the two differ.
  for (size_t i = 0; i < seqs.size(); ++i) ASSERT_EQ(seqs[i], static_cast<int64_t>(i)) << "chunk " << i;
}

// The ending is on the same command line as seq, so the shell reaches it only once seq is done. In
// "kill -9 $$" the shell kills itself by its own process id, and what seq printed before must
// still be stored in full.
TEST(StoreWriterFlood, EveryCounterLineIsStoredOnceWhateverEndsTheSession) {
  constexpr int64_t kLines = 200000;
  struct Case {
    const char* what;
    std::string ending;  // typed after the flood, on the same line
    bool shutdown;       // the service stops in the middle of the flood instead
  };
  const std::vector<Case> cases = {
      {"the shell exits after the flood", "; exit\r", false},
      {"the shell is killed while its output is still queued", "; kill -9 $$\r", false},
      {"the service shuts down during the flood", "\r", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ManagerEnv env;
    env.Make();
    auto reply = env.manager->CreateSession(Context::Background(), "flood");
    ASSERT_FALSE(reply.err) << reply.err.message();
    const std::string id = reply.session.ID;
    auto rt = env.manager->GetRuntime(id);
    ASSERT_NE(rt, nullptr);
    ASSERT_FALSE(rt->WriteInput("seq 1 " + std::to_string(kLines) + c.ending));
    if (c.shutdown) {
      // The numbers 1 to 200000 take 1088895 digits even without line ends, so at just over 200000
      // bytes most of the flood is still to come when the service stops.
      ASSERT_TRUE(Eventually([&] { return rt->Snapshot().HistorySize > 200000; }));
      env.Reset();
    } else {
      ASSERT_TRUE(env.ended.WaitFor(id));
    }
    const int64_t last = kivo::testing::CheckCounterLines(*env.store->Output(Context::Background(), id));
    if (c.shutdown) {
      // How far the flood got depends on timing, so only some progress is required; the history
      // check below still demands that what was stored is complete.
      EXPECT_GT(last, 1);
    } else {
      EXPECT_EQ(last, kLines);
    }
    CheckStoredHistory(env, id);
    // The test still holds the runtime, so its exit is awaited before this case's environment is
    // torn down.
    rt->AwaitExit();
  }
}

// Twenty shells flood one store at once.
TEST(StoreWriterFlood, ManySessionsShareOneWriterWithoutLosingALine) {
  constexpr int64_t kLines = 30000;
  ManagerEnv env;
  env.Make();
  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    auto reply = env.manager->CreateSession(Context::Background(), "flood-" + std::to_string(i));
    ASSERT_FALSE(reply.err) << reply.err.message();
    ids.push_back(reply.session.ID);
    auto rt = env.manager->GetRuntime(reply.session.ID);
    ASSERT_NE(rt, nullptr);
    ASSERT_FALSE(rt->WriteInput("seq 1 " + std::to_string(kLines) + "; exit\r"));
  }
  // Waiting in a second loop lets all twenty floods overlap. Inside the first loop they would run
  // one after another and never share the writer under load.
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(env.ended.WaitFor(id));
    EXPECT_EQ(kivo::testing::CheckCounterLines(*env.store->Output(Context::Background(), id)), kLines);
    CheckStoredHistory(env, id);
  }
}

}  // namespace
}  // namespace kivo::session
