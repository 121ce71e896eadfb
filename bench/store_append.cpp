// Output persistence: every chunk read from a session's terminal is stored
// together with the updated session record. Measures that pair of writes
// through the store and, in the same run on the same disk, a bare prepared
// INSERT loop with the store's pragmas as the baseline.
//
//   bench_store_append [max_chunks=20000] [max_seconds=5]

#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "common/context.h"
#include "common/timefmt.h"
#include "session/session.h"
#include "store/sqlite_store.h"

namespace {

using Clock = std::chrono::steady_clock;

// The banner in main spells this size out as text, so a new value here needs that line changed
// too; Print picks it up by itself.
constexpr size_t kChunkBytes = 8 * 1024;

// Whichever limit is reached first ends a run. The time is checked between chunks, so a write in
// progress is finished even when it passes the deadline.
struct Limits {
  int64_t max_chunks = 20000;
  double max_seconds = 5;
};

struct Figure {
  int64_t chunks = 0;
  double seconds = 0;
};

void Print(const char* name, const Figure& f) {
  // Both fields are divisors, so the run must have written at least one chunk. For example, 20000
  // chunks in 2 s give 10000 chunks/s, 78.1 MiB/s (10000 * 8192 / 1048576) and 100 us per chunk.
  const double per_s = f.chunks / f.seconds;
  const double mib_s = per_s * kChunkBytes / (1024.0 * 1024.0);
  std::printf("%-28s %7lld chunks in %6.2f s: %9.0f chunks/s %8.1f MiB/s %7.1f us/chunk\n", name,
              static_cast<long long>(f.chunks), f.seconds, per_s, mib_s,
              1e6 * f.seconds / f.chunks);
}

// Terminal output is mostly text; the bytes do not matter to SQLite, their size does.
std::string MakeChunk() {
  // The fixed seed gives the same bytes on every start of the program, so results can be compared
  // between starts.
  std::mt19937 rng(42);
  std::string chunk(kChunkBytes, ' ');
  // The remainder is 0 to 94, which added to the space (32) gives the printable ASCII range 32 to
  // 126.
  for (char& c : chunk) c = static_cast<char>(' ' + rng() % 95);
  return chunk;
}

// True means an error was printed, so callers that return success as true have to negate it.
bool Failed(const kivo::Error& err, const char* what) {
  if (err.ok()) return false;
  std::fprintf(stderr, "%s: %s\n", what, err.message().c_str());
  return true;
}

// The runtime's write per output chunk: the chunk, then the record with its new size.
bool RunStore(const std::string& path, const std::string& chunk, const Limits& limits,
              bool with_update, Figure* out) {
  auto opened = kivo::store::SQLite::Open(path);
  if (!opened) return !Failed(opened.error(), "open");
  auto& store = **opened;
  const auto ctx = kivo::Context::Background();

  kivo::session::Session s;
  s.ID = "sess-1";
  s.Name = "bench";
  s.Status = kivo::session::SessionStatus::kRunning;
  s.CreatedAt = s.UpdatedAt = kivo::Now();
  s.Live = true;
  s.LastMode = kivo::SessionMode::kAgent;
  s.LastCWD = "/home/user/project";
  s.RecoveryKey = "0123456789abcdef0123456789abcdef";
  // The record is created before the clock starts, so its cost stays out of the figure.
  if (Failed(store.CreateSession(ctx, s), "create session")) return false;

  const auto start = Clock::now();
  // Adding a duration of double keeps fractions, so a limit of 0.5 s works, and the result still
  // compares directly with Clock::now().
  const auto deadline = start + std::chrono::duration<double>(limits.max_seconds);
  int64_t seq = 0;
  for (; seq < limits.max_chunks && Clock::now() < deadline; ++seq) {
    // seq counts up from 0 and gives each chunk of the session a number of its own; RunBare puts a
    // unique index on the same pair of session and number.
    if (Failed(store.AppendOutput(ctx, s.ID, seq, chunk), "append")) return false;
    if (with_update) {
      s.UpdatedAt = kivo::Now();
      // A running total: 8192 after the first chunk, 16384 after the second, so the record written
      // differs each time.
      s.HistorySize += static_cast<int64_t>(chunk.size());
      if (Failed(store.UpdateSession(ctx, s), "update")) return false;
    }
  }
  out->chunks = seq;
  // The time is taken before Close, which keeps the cost of closing out of the rate, though a
  // failed Close still fails the run.
  out->seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return !Failed(store.Close(), "close");
}

// SQLite reports success in three ways: SQLITE_OK for most calls, SQLITE_DONE for a finished step
// and SQLITE_ROW for a step with a row. sqlite3_errmsg describes the connection's latest failure,
// so check a result before making another call on db.
bool Check(sqlite3* db, int rc, const char* what) {
  if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return true;
  std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
  return false;
}

// The floor: one statement prepared once, autocommit, no record update.
bool RunBare(const std::string& path, const std::string& chunk, const Limits& limits, Figure* out) {
  sqlite3* db = nullptr;
  if (!Check(db, sqlite3_open(path.c_str(), &db), "open")) return false;
  // The statements run in order and stop at the first that fails. CREATE TABLE has no IF NOT
  // EXISTS, so path must name a new database. In WAL mode with synchronous=NORMAL a commit does
  // not wait for a disk sync, which decides much of the rate measured here.
  bool ok =
      Check(db,
            sqlite3_exec(db,
                         "PRAGMA busy_timeout = 5000;"
                         "PRAGMA journal_mode = WAL;"
                         "PRAGMA synchronous=NORMAL;"
                         "CREATE TABLE chunks (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                         "session_id TEXT NOT NULL, seq INTEGER NOT NULL, content BLOB NOT NULL, "
                         "created_at TIMESTAMP NOT NULL);"
                         "CREATE UNIQUE INDEX chunks_seq ON chunks(session_id, seq);",
                         nullptr, nullptr, nullptr),
            "schema");
  // Stays null when the schema or the prepare fails. The loop is then skipped because ok is false,
  // and sqlite3_finalize does nothing on null.
  sqlite3_stmt* st = nullptr;
  ok = ok &&
       Check(db,
             sqlite3_prepare_v2(db,
                                "INSERT OR IGNORE INTO chunks (session_id,seq,content,created_at) "
                                "VALUES (?,?,?,?)",
                                -1, &st, nullptr),
             "prepare");
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::duration<double>(limits.max_seconds);
  int64_t seq = 0;
  for (; ok && seq < limits.max_chunks && Clock::now() < deadline; ++seq) {
    const std::string now = kivo::FormatStoreTime(kivo::Now());
    // SQLITE_STATIC makes SQLite keep the pointers instead of copying, so chunk and now must
    // outlive the step. The bindings still point at now after the iteration ends, which is why all
    // four are bound again before the next step.
    sqlite3_bind_text(st, 1, "sess-1", -1, SQLITE_STATIC);
    sqlite3_bind_int64(st, 2, seq);
    sqlite3_bind_blob(st, 3, chunk.data(), static_cast<int>(chunk.size()), SQLITE_STATIC);
    sqlite3_bind_text(st, 4, now.c_str(), static_cast<int>(now.size()), SQLITE_STATIC);
    // With no transaction open, each step commits by itself. The reset has to follow, since SQLite
    // refuses new bindings on a statement that has been stepped and not reset.
    ok = Check(db, sqlite3_step(st), "insert") && Check(db, sqlite3_reset(st), "reset");
  }
  out->chunks = seq;
  out->seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // The statement goes first: sqlite3_close refuses to close a connection that still has one.
  sqlite3_finalize(st);
  sqlite3_close(db);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  Limits limits;
  // Text that is not a number becomes 0 and so ends in the usage message below.
  if (argc > 1) limits.max_chunks = std::atoll(argv[1]);
  if (argc > 2) limits.max_seconds = std::atof(argv[2]);
  if (limits.max_chunks <= 0 || limits.max_seconds <= 0) {
    std::fprintf(stderr, "usage: %s [max_chunks] [max_seconds]\n", argv[0]);
    return 2;
  }

  // mkdtemp writes the final name over the six X characters, so the string must be writable and
  // holds the real path afterwards.
  std::string dir = (std::filesystem::temp_directory_path() / "kivo-bench-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string chunk = MakeChunk();
  std::printf("8 KiB chunks, at most %lld per run or %.1f s, in %s (SQLite %s)\n",
              static_cast<long long>(limits.max_chunks), limits.max_seconds, dir.c_str(),
              sqlite3_libversion());

  Figure store_pair, store_append, bare;
  // Each run gets a database file of its own, so none starts with the rows or the log of another.
  // The first failure skips the rest.
  const bool ok = RunStore(dir + "/pair.db", chunk, limits, true, &store_pair) &&
                  RunStore(dir + "/append.db", chunk, limits, false, &store_append) &&
                  RunBare(dir + "/bare.db", chunk, limits, &bare);
  std::error_code ec;
  // Runs before ok is looked at, so a failed run leaves no databases behind either; the error code
  // overload keeps a failed removal from throwing.
  std::filesystem::remove_all(dir, ec);
  if (!ok) return 1;

  Print("store append+update", store_pair);
  Print("store append only", store_append);
  Print("bare sqlite3 insert", bare);
  std::printf("store append+update runs at %.0f%% of the bare insert rate\n",
              100.0 * (store_pair.chunks / store_pair.seconds) / (bare.chunks / bare.seconds));
  return 0;
}
