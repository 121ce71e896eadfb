// The backup of a deleted bot: 100 stored sessions holding 50 MiB of output
// in the database, with a session-files folder and an upload per session.
// Times BackupBot (bot.json, the database copy and the archive) alone.
//
//   bench_bot_backup [sessions=100] [mib=50] [runs=3]

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "app/bot_backup.h"
#include "bench_loopback.h"
#include "common/context.h"
#include "session/session.h"
#include "store/sqlite_store.h"

using namespace kivo;
using bench::Clock;

// Everything is built once and before the clock starts: the database with its output, the session
// folders and the uploads. The runs then back up the same unchanged bot one after another, so
// their times can be compared.
int main(int argc, char** argv) {
  const int sessions = argc > 1 ? std::atoi(argv[1]) : 100;
  const int mib = argc > 2 ? std::atoi(argv[2]) : 50;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 3;
  std::string tmpl = (std::filesystem::temp_directory_path() / "kivo-bench-backup-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const std::string dir = tmpl;

  auto opened = store::SQLite::Open(dir + "/kivo.db");
  if (!opened) return std::fprintf(stderr, "%s\n", opened.error().message().c_str()), 1;
  // A reference into opened, which therefore has to live until the database is closed at the end.
  auto& db = *opened;
  // The fixed seed makes each start of the benchmark generate the same letters, so figures of two
  // builds rest on the same data.
  std::mt19937 rng(7);
  const size_t chunk = 8 * 1024;
  // The output is shared out evenly: 50 MiB over 100 sessions is 524288 bytes each, or 64 chunks
  // of 8 KiB. The session count is a divisor and must be at least 1.
  const size_t per_session = static_cast<size_t>(mib) * 1024 * 1024 / sessions;
  std::string data(chunk, 'x');
  std::vector<session::Session> listed;
  for (int i = 0; i < sessions; ++i) {
    session::Session s;
    s.ID = "sess-" + std::to_string(1000 + i);
    s.Name = s.ID;
    s.Status = kivo::session::SessionStatus::kWaiting;
    s.Live = true;
    s.CreatedAt = s.UpdatedAt = std::chrono::system_clock::now();
    if (Error err = db->CreateSession(Context::Background(), s)) return std::fprintf(stderr, "%s\n", err.message().c_str()), 1;
    // Only whole chunks are written, so a share that is no multiple of 8 KiB is rounded up: with 3
    // sessions, 17476266 bytes become 2134 chunks. Sequence numbers start at 1 in each session.
    for (size_t done = 0, seq = 1; done < per_session; done += chunk, ++seq) {
      for (char& c : data) c = static_cast<char>('a' + rng() % 26);  // output that does not compress to nothing
      (void)db->AppendOutput(Context::Background(), s.ID, static_cast<int64_t>(seq), data);
    }
    std::filesystem::create_directories(dir + "/data/sessions/" + s.ID);
    std::ofstream(dir + "/data/sessions/" + s.ID + "/route.json") << "{\"session\":\"" << s.ID << "\"}";
    // The upload is one letter repeated, which gzip shrinks to almost nothing; the bulk of the
    // data is meant to sit in the database.
    std::filesystem::create_directories(dir + "/data/uploads/" + s.ID);
    std::ofstream(dir + "/data/uploads/" + s.ID + "/shot.png") << std::string(32 * 1024, 'p');
    listed.push_back(s);
  }

  app::BotConfig bot{"bot-bench", "Bench", "", "cli_bench", "secret", "ou_bench", "codex", "", ""};
  std::vector<double> ms;
  for (int r = 0; r < runs; ++r) {
    auto t0 = Clock::now();
    app::BotBackupResult res = app::BackupBot(Context::Background(), *db, dir, dir, dir + "/data/uploads", bot, listed);
    // The time is taken before the error check and the file sizes, so neither counts.
    ms.push_back(bench::Ms(Clock::now() - t0));
    if (res.Err) return std::fprintf(stderr, "backup: %s\n", res.Err.message().c_str()), 1;
    const auto db_size = std::filesystem::file_size(res.Path + "/kivo.db");
    const auto tar_size = std::filesystem::file_size(res.Path + "/files.tar.gz");
    std::printf("run %d: %.1f ms (kivo.db %.1f MiB, files.tar.gz %.1f KiB)\n", r + 1, ms.back(),
                db_size / 1048576.0, tar_size / 1024.0);
  }
  std::printf("backup of %d sessions with %d MiB of output: median %.1f ms over %d runs\n", sessions, mib,
              bench::Median(ms), runs);
  (void)db->Close();
  std::filesystem::remove_all(dir);
  return 0;
}
