// The service killed with SIGKILL while a session floods its terminal: the
// database it leaves is whole and its output history has no holes.

#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "common/json.h"
#include "counter_lines.h"
#include "e2e_client.h"
#include "kivo_process.h"

namespace kivo::e2e {
namespace {

// A session prints a very long count while a second connection to the database polls how much of
// it has been stored; past a threshold the process is killed and the file is opened afresh. The
// checks then go from the outside in: the file's structure, the numbering of the chunks, the size
// recorded for the session, and last the counter lines in the joined text. Each later check relies
// on the rows the earlier ones vouched for.
const char kPassword[] = "correct horse 42";

// Returns the first match in directory order, or an empty string when there is none, which the
// caller must check.
std::string FindDatabase(const std::string& root) {
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.path().filename() == "kivo.db") return entry.path().string();
  }
  return "";
}

// A plain connection; opening it read-write lets SQLite recover its log.
class Db {
 public:
  explicit Db(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK) << path;
    // The service writes while the test polls, so a locked database is waited for up to 5 s
    // instead of failing the query at once.
    sqlite3_busy_timeout(db_, 5000);
  }
  ~Db() { sqlite3_close(db_); }
  // Every row of a one-column query, as text.
  std::vector<std::string> Column(const std::string& sql, const std::string& param = "") {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return out;
    }
    // An empty param binds nothing, which suits queries without a placeholder; a "?" left unbound
    // would be NULL and equal no id.
    if (!param.empty()) sqlite3_bind_text(st, 1, param.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(st) == SQLITE_ROW) {
      // The byte count is passed along with the pointer, so output containing NUL bytes keeps its
      // full length. Numbers are converted to text, 200 to "200", and a NULL or empty value has a
      // null pointer and becomes an empty string.
      const void* p = sqlite3_column_blob(st, 0);
      out.emplace_back(p ? static_cast<const char*>(p) : "", sqlite3_column_bytes(st, 0));
    }
    sqlite3_finalize(st);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

TEST(ServiceStoreTest, AKilledServiceLeavesWholeHistoryWithoutGapsOrRepeats) {
  Sandbox box;
  const uint16_t port = FreePort();
  KivoProcess kivo(box, {"--port", std::to_string(port), "--no-open"}, WithFakeCodex(box));
  ASSERT_TRUE(kivo.WaitUntilAnswers(port)) << kivo.Stderr();
  Reply setup = Http(port, "POST", "/api/settings/security/setup",
                     JsonDump(Json{{"password", kPassword}, {"confirm_password", kPassword}}));
  ASSERT_EQ(setup.status, 200) << setup.body;
  const std::string cookie = CookieOf(setup);
  Reply created = Http(port, "POST", "/api/sessions", JsonDump(Json{{"name", "flood"}}), {{"Cookie", cookie}});
  ASSERT_EQ(created.status, 201) << created.body;
  auto parsed = JsonParse(created.body);
  ASSERT_TRUE(parsed.ok());
  const std::string id = (*parsed)["id"].get<std::string>();

  WebSocket ws(port, "/api/sessions/" + id + "/ws", cookie);
  ASSERT_TRUE(ws.ok()) << ws.error();
  std::string shown;
  ASSERT_TRUE(ws.ReadOutputUntil("fake-codex-started", shown)) << shown;
  // Fifty million lines keep the terminal busy well past the 200 chunks waited for below, so the
  // kill lands during writing.
  ASSERT_TRUE(ws.SendText(JsonDump(Json{{"type", "input"}, {"data", "seq 1 50000000\r"}})));

  const std::string path = FindDatabase(box.root());
  ASSERT_FALSE(path.empty());
  // Killed in the middle of the flood, once a good part of it is stored.
  {
    // This connection lives only in the block, so it is closed before the kill and plays no part
    // in the recovery that the later one triggers.
    Db watch(path);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      auto n = watch.Column("SELECT count(*) FROM session_output_chunks WHERE session_id=?", id);
      if (!n.empty() && std::stoll(n[0]) >= 200) break;
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the flood was not stored";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ASSERT_TRUE(kivo.Signal(SIGKILL));
  // SIGKILL is 9, so the expected value is 137; an exit by the service itself would give another.
  EXPECT_EQ(kivo.Wait(), 128 + SIGKILL);

  Db db(path);
  EXPECT_EQ(db.Column("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  auto seqs = db.Column("SELECT seq FROM session_output_chunks WHERE session_id=? ORDER BY seq", id);
  ASSERT_GE(seqs.size(), 200u);
  // Comparing each seq with its index catches both faults: with 5 missing, index 5 holds 6; with 5
  // stored twice, index 6 holds 5.
  for (size_t i = 0; i < seqs.size(); ++i) ASSERT_EQ(std::stoll(seqs[i]), static_cast<long long>(i)) << i;
  std::string history;
  for (const auto& chunk : db.Column("SELECT content FROM session_output_chunks WHERE session_id=? ORDER BY seq", id)) {
    history += chunk;
  }
  auto size = db.Column("SELECT history_size FROM sessions WHERE id=?", id);
  ASSERT_EQ(size.size(), 1u);
  // The size is kept in another table than the chunks, so a kill that saved one without the other
  // would show here as a difference in bytes.
  EXPECT_EQ(std::stoll(size[0]), static_cast<long long>(history.size()));
  EXPECT_GT(kivo::testing::CheckCounterLines(history), 1000)
      << "stored output begins: " << JsonDump(Json(history.substr(0, 600)));
}

}  // namespace
}  // namespace kivo::e2e
