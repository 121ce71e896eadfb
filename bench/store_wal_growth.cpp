// The write-ahead log's size while sessions keep writing: several sessions
// store output chunks with their records through the real store, paced to a
// total commit rate, for minutes; the -wal file's size is sampled every
// second. Also gives the commits' latency, since emptying the log holds the
// writers off for a moment.
//
//   bench_store_wal_growth [seconds=180] [commits_per_second=100] [sessions=4]
//
// A rate of 0 writes as fast as the store takes it. The run stops early when
// the log passes 4 GiB, so a log that is never emptied cannot fill the disk.

#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/context.h"
#include "session/session.h"
#include "store/sqlite_store.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kChunkBytes = 4 * 1024;
// The 4 is widened before the shift, because 4 << 30 does not fit a 32-bit int.
constexpr int64_t kGiveUpBytes = int64_t{4} << 30;

// A failed stat counts as 0 bytes, so a log that does not exist yet is sampled as an empty one.
int64_t WalBytes(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

double MiB(int64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

// What one writer thread leaves behind. No lock is needed: a thread touches its own element alone,
// and main reads them after the joins.
struct Writer {
  std::vector<double> latencies_ms;
  int64_t commits = 0;
  std::string error;
};

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 180;
  const double rate = argc > 2 ? std::atof(argv[2]) : 100;
  const int sessions = argc > 3 ? std::atoi(argv[3]) : 4;
  if (seconds <= 0 || rate < 0 || sessions <= 0) {
    std::fprintf(stderr, "usage: %s [seconds] [commits_per_second] [sessions]\n", argv[0]);
    return 2;
  }
  std::string dir = (std::filesystem::temp_directory_path() / "kivo-bench-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string path = dir + "/kivo.db";
  const std::string wal = path + "-wal";
  auto opened = kivo::store::SQLite::Open(path);
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().message().c_str());
    return 1;
  }
  auto& store = **opened;
  const auto ctx = kivo::Context::Background();
  std::printf("%d sessions, 4 KiB chunk + record per commit, %s, %.0f s, in %s (SQLite %s)\n",
              sessions, rate > 0 ? (std::to_string(static_cast<int>(rate)) + " commits/s").c_str()
                                 : "unpaced",
              seconds, dir.c_str(), sqlite3_libversion());

  std::atomic<bool> stop{false};
  // Sized once before the first thread starts, since the threads hold references to elements that
  // a later resize would break.
  std::vector<Writer> writers(sessions);
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::duration<double>(seconds);
  for (int i = 0; i < sessions; ++i) {
    kivo::session::Session s;
    s.ID = "sess-" + std::to_string(i);
    s.Name = "bench";
    s.Status = kivo::session::SessionStatus::kRunning;
    s.CreatedAt = s.UpdatedAt = kivo::Now();
    s.Live = true;
    if (kivo::Error err = store.CreateSession(ctx, s); !err.ok()) {
      std::fprintf(stderr, "create session: %s\n", err.message().c_str());
      return 1;
    }
    // i and s are copied because both end with the loop iteration while the thread runs on; the
    // rest is captured by reference and must outlive the joins. mutable lets the thread update its
    // own copy of the record.
    threads.emplace_back([&, i, s]() mutable {
      Writer& w = writers[i];
      kivo::session::StoreBatch batch;
      batch.Chunks.push_back({s.ID, 0, std::string(kChunkBytes, 'a' + i % 26)});
      // The rate is a total, so it is shared out: 4 sessions at 100 commits/s wait 4 / 100 = 0.04
      // s each, 25 commits/s per session.
      const auto interval = rate > 0 ? std::chrono::duration<double>(sessions / rate)
                                     : std::chrono::duration<double>(0);
      auto next = Clock::now();
      while (!stop && Clock::now() < deadline) {
        if (rate > 0) {
          // The due time moves on from the previous due time, not from now. After a slow commit
          // the following ones are already due and go out without sleeping until the writer is
          // back on schedule, so the total rate holds.
          next += std::chrono::duration_cast<Clock::duration>(interval);
          std::this_thread::sleep_until(next);
        }
        // commits grows after a successful write, so the numbers run 0, 1, 2 without gaps. The
        // chunk's content is reused as it is.
        batch.Chunks[0].Seq = w.commits;
        s.UpdatedAt = kivo::Now();
        s.HistorySize += static_cast<int64_t>(kChunkBytes);
        // The batch takes a copy of the record, so this has to come after the changes to s.
        batch.Sessions = {s};
        // Taken after the pacing sleep and the building of the batch, so the latency covers
        // WriteBatch alone.
        const auto t0 = Clock::now();
        if (kivo::Error err = store.WriteBatch(ctx, batch); !err.ok()) {
          // A failed write ends this writer while the others go on; main prints the error after
          // the joins.
          w.error = err.message();
          return;
        }
        w.latencies_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        ++w.commits;
      }
    });
  }

  std::vector<int64_t> samples;
  int64_t peak = 0;
  for (int second = 1; Clock::now() < deadline; ++second) {
    // Samples are timed from start, so the time spent on stat and printing does not add up to a
    // drift. With 2.5 seconds the samples fall at 1, 2 and 3 s, the last one after the deadline.
    std::this_thread::sleep_until(start + std::chrono::seconds(second));
    const int64_t bytes = WalBytes(wal);
    samples.push_back(bytes);
    peak = std::max(peak, bytes);
    if (second % 15 == 0) std::printf("  %4d s  log %9.1f MiB\n", second, MiB(bytes));
    if (bytes > kGiveUpBytes) {
      std::printf("  the log passed %.0f MiB: stopped\n", MiB(kGiveUpBytes));
      break;
    }
  }
  // Needed when the size limit ends the loop early; otherwise the writers stop at the deadline
  // themselves. A writer asleep at this point wakes at its due time and commits once more before
  // it sees the flag.
  stop = true;
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  std::vector<double> all;
  int64_t commits = 0;
  for (const auto& w : writers) {
    if (!w.error.empty()) std::fprintf(stderr, "write: %s\n", w.error.c_str());
    all.insert(all.end(), w.latencies_ms.begin(), w.latencies_ms.end());
    commits += w.commits;
  }
  std::sort(all.begin(), all.end());
  // Needs all to be sorted. The position is cut down to a whole index and capped at the last one:
  // with 250 latencies, p99 is 247.5 and so reads index 247.
  const auto pct = [&](double p) {
    return all.empty() ? 0.0 : all[std::min(all.size() - 1, static_cast<size_t>(p * all.size()))];
  };
  double mean = 0;
  for (int64_t b : samples) mean += MiB(b);
  if (!samples.empty()) mean /= static_cast<double>(samples.size());
  const int64_t last = samples.empty() ? 0 : samples.back();

  std::printf("commits %lld in %.1f s (%.0f/s); output stored %.1f MiB\n",
              static_cast<long long>(commits), elapsed, commits / elapsed,
              MiB(commits * static_cast<int64_t>(kChunkBytes)));
  std::printf("log: peak %.1f MiB, mean %.1f MiB, last %.1f MiB; %.1f KiB of log per commit at the end\n",
              MiB(peak), mean, MiB(last), commits ? last / 1024.0 / commits : 0.0);
  std::printf("commit latency: p50 %.2f ms, p99 %.2f ms, max %.1f ms\n", pct(0.50), pct(0.99),
              all.empty() ? 0.0 : all.back());

  // The log had to be sampled before this, as SQLite normally deletes it when the last connection
  // to the database closes. The folder is removed before the result is checked, so a failed close
  // still cleans up.
  const kivo::Error closed = store.Close();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (!closed.ok()) {
    std::fprintf(stderr, "close: %s\n", closed.message().c_str());
    return 1;
  }
  return 0;
}
