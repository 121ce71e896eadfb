// The database file itself: its tables, the upgrade of older files, its
// permissions, opening failures and the backup copy.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/context.h"
#include "store/session_columns.h"
#include "store/sqlite_store.h"
#include "store_test_support.h"

namespace kivo::store {
namespace {

using session::Session;
using testing::At;
using testing::RawDb;
using testing::TempDir;

std::vector<std::string> ColumnsOf(RawDb& raw, const std::string& table) {
  std::vector<std::string> names;
  sqlite3_stmt* st = nullptr;
  const std::string sql = "PRAGMA table_info(" + table + ")";
  if (sqlite3_prepare_v2(raw.get(), sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sqlite3_errmsg(raw.get());
    return names;
  }
  while (sqlite3_step(st) == SQLITE_ROW) {
    names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
  }
  sqlite3_finalize(st);
  return names;
}

std::unique_ptr<SQLite> OpenOrFail(const std::string& path) {
  auto opened = SQLite::Open(path);
  EXPECT_TRUE(opened) << opened.error().message();
  return opened ? std::move(*opened) : nullptr;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    ADD_FAILURE() << "stat " << path;
    return 0;
  }
  return st.st_mode & 07777;
}

// Every test here writes files whose mode it checks; a known umask keeps SQLite's
// own default (0644) visible.
class StoreFile : public ::testing::Test {
 protected:
  void SetUp() override { old_umask_ = ::umask(022); }
  void TearDown() override { ::umask(old_umask_); }

  TempDir dir_;
  std::string path_ = dir_.File("kivo.db");
  Context ctx_ = Context::Background();
  mode_t old_umask_ = 0;
};

TEST_F(StoreFile, NewFileHasTheFiveTablesTheIndexAndTwentySixSessionColumns) {
  auto store = OpenOrFail(path_);
  ASSERT_TRUE(store);
  RawDb raw(path_);
  EXPECT_EQ(raw.Text("SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master "
                     "WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY name)"),
            "lark_chat_messages,lark_contact_bindings,quick_commands,session_output_chunks,sessions");
  EXPECT_EQ(raw.Text("SELECT tbl_name FROM sqlite_master WHERE type='index' AND "
                     "name='idx_session_output_chunks_session_seq'"),
            "session_output_chunks");
  EXPECT_EQ(raw.Text("PRAGMA journal_mode"), "wal");

  const std::vector<std::string> want = {"id",
                                         "name",
                                         "status",
                                         "created_at",
                                         "updated_at",
                                         "exit_code",
                                         "live",
                                         "notify_on_waiting",
                                         "peer_session_id",
                                         "bridge_enabled",
                                         "lark_chat_id",
                                         "lark_mention_mode_enabled",
                                         "assistant_mode_enabled",
                                         "history_size",
                                         "recovery_key",
                                         "last_mode",
                                         "last_cwd",
                                         "last_prev_cwd",
                                         "last_agent_id",
                                         "last_agent_kind",
                                         "last_agent_start_command",
                                         "last_agent_resume_command",
                                         "last_agent_home",
                                         "lark_topic_root_id",
                                         "lark_thread_id",
                                         "developer_mode_enabled"};
  EXPECT_EQ(ColumnsOf(raw, "sessions"), want);
}

// People read the schema with the sqlite3 shell: one column a line.
TEST_F(StoreFile, TablesAreCreatedOneColumnALine) {
  auto store = OpenOrFail(path_);
  ASSERT_TRUE(store);
  RawDb raw(path_);
  const struct {
    const char* table;
    const char* sql;
  } tables[] = {
      {"quick_commands",
       "CREATE TABLE quick_commands (\n"
       "\t\t\tid TEXT PRIMARY KEY,\n"
       "\t\t\tname TEXT NOT NULL,\n"
       "\t\t\ttext TEXT NOT NULL,\n"
       "\t\t\tcreated_at TIMESTAMP NOT NULL\n"
       "\t\t)"},
      {"session_output_chunks",
       "CREATE TABLE session_output_chunks (\n"
       "\t\t\tid INTEGER PRIMARY KEY AUTOINCREMENT,\n"
       "\t\t\tsession_id TEXT NOT NULL,\n"
       "\t\t\tseq INTEGER NOT NULL,\n"
       "\t\t\tcontent BLOB NOT NULL,\n"
       "\t\t\tcreated_at TIMESTAMP NOT NULL\n"
       "\t\t)"},
      {"lark_contact_bindings",
       "CREATE TABLE lark_contact_bindings (\n"
       "\t\t\tsender_open_id TEXT PRIMARY KEY,\n"
       "\t\t\tdisplay_name TEXT NOT NULL DEFAULT '',\n"
       "\t\t\tchat_id TEXT NOT NULL,\n"
       "\t\t\tsession_id TEXT NOT NULL,\n"
       "\t\t\tactive INTEGER NOT NULL DEFAULT 1,\n"
       "\t\t\tcreated_at TIMESTAMP NOT NULL,\n"
       "\t\t\tupdated_at TIMESTAMP NOT NULL\n"
       "\t\t)"},
      {"lark_chat_messages",
       "CREATE TABLE lark_chat_messages (\n"
       "\t\t\tmessage_id TEXT PRIMARY KEY,\n"
       "\t\t\tsession_id TEXT NOT NULL DEFAULT '',\n"
       "\t\t\troute_context TEXT NOT NULL DEFAULT '',\n"
       "\t\t\twaiting TEXT NOT NULL DEFAULT '[]',\n"
       "\t\t\treceived_at INTEGER NOT NULL\n"
       "\t\t)"},
  };
  for (const auto& t : tables) {
    SCOPED_TRACE(t.table);
    EXPECT_EQ(raw.Text(std::string("SELECT sql FROM sqlite_master WHERE name='") + t.table + "'"),
              t.sql);
  }
  // The sessions table's text was extended by the added columns; its start is as created.
  const std::string sessions = raw.Text("SELECT sql FROM sqlite_master WHERE name='sessions'");
  const std::string start =
      "CREATE TABLE sessions (\n\t\t\tid TEXT PRIMARY KEY,\n\t\t\tname TEXT NOT NULL,\n"
      "\t\t\tstatus TEXT NOT NULL,\n";
  EXPECT_EQ(sessions.substr(0, start.size()), start);
  EXPECT_NE(sessions.find("\t\t\tlast_agent_home TEXT NOT NULL DEFAULT ''\n\t\t"),
            std::string::npos);
}

// The session statements are made from one column list; their texts stay
// those that older files and other readers of the database know.
TEST(SessionStatements, ReadExactlyAsTheStoreHasAlwaysWrittenThem) {
  const std::string insertCols =
      "id,name,status,created_at,updated_at,exit_code,live,notify_on_waiting,peer_session_id,bridge_enabled,"
      "lark_chat_id,lark_topic_root_id,lark_thread_id,lark_mention_mode_enabled,assistant_mode_enabled,"
      "developer_mode_enabled,history_size,recovery_key,last_mode,last_cwd,last_prev_cwd,last_agent_id,"
      "last_agent_kind,last_agent_start_command,last_agent_resume_command,last_agent_home";
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  } cases[] = {
      {"insert", InsertSessionSQL(),
       "INSERT INTO sessions (" + insertCols + ") VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)"},
      {"update", UpdateSessionSQL(),
       "UPDATE sessions SET name=?,status=?,updated_at=?,exit_code=?,live=?,notify_on_waiting=?,"
       "peer_session_id=?,bridge_enabled=?,lark_chat_id=?,lark_topic_root_id=?,lark_thread_id=?,"
       "lark_mention_mode_enabled=?,assistant_mode_enabled=?,developer_mode_enabled=?,history_size=?,"
       "recovery_key=?,last_mode=?,last_cwd=?,last_prev_cwd=?,last_agent_id=?,last_agent_kind=?,"
       "last_agent_start_command=?,last_agent_resume_command=?,last_agent_home=? WHERE id=?"},
      {"select", SelectSessionsSQL(), "SELECT " + insertCols + " FROM sessions "},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// The status column holds the status's text. Each status reads back as
// itself; a text the service never writes still loads its row, as an ended
// session, instead of failing the whole list.
TEST_F(StoreFile, SessionStatusesTravelAsTheirTextsAndAStrangeOneReadsAsEnded) {
  {
    auto store = OpenOrFail(path_);
    ASSERT_TRUE(store);
    for (auto status : {session::SessionStatus::kRunning, session::SessionStatus::kWaiting,
                        session::SessionStatus::kExited, session::SessionStatus::kFailed}) {
      Session s;
      s.ID = "sess-" + std::string(session::SessionStatusText(status));
      s.Name = s.ID;
      s.Status = status;
      s.CreatedAt = s.UpdatedAt = At(2026, 1, 1, 0, 0, 0);
      ASSERT_TRUE(store->CreateSession(ctx_, s).ok()) << s.ID;
    }
    ASSERT_TRUE(store->Close().ok());
  }
  {
    RawDb raw(path_);
    EXPECT_EQ(raw.Text("SELECT group_concat(status, ',') FROM (SELECT status FROM sessions ORDER BY id)"),
              "exited,failed,running,waiting");
    raw.Exec("UPDATE sessions SET status='paused' WHERE id='sess-running'");
  }
  auto store = OpenOrFail(path_);
  ASSERT_TRUE(store);
  auto all = store->ListSessions(ctx_);
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), 4u);
  for (const Session& s : *all) {
    const std::string text = s.ID.substr(std::string("sess-").size());
    if (text == "running") {
      EXPECT_EQ(s.Status, session::SessionStatus::kExited);
    } else {
      EXPECT_EQ(session::SessionStatusText(s.Status), text);
    }
  }
}

// The mode column holds the mode's text. A row written before the mode was
// kept, or by hand, may hold a blank or a spaced text: the agent is what
// "agent" names with spaces around it, and anything else is the shell.
TEST_F(StoreFile, SessionModesTravelAsTheirTextsAndAnythingElseReadsAsTheShell) {
  {
    auto store = OpenOrFail(path_);
    ASSERT_TRUE(store);
    for (const char* id : {"sess-shell", "sess-agent", "sess-blank", "sess-spaced", "sess-strange"}) {
      Session s;
      s.ID = id;
      s.Name = id;
      s.LastMode = s.ID == "sess-agent" ? SessionMode::kAgent : SessionMode::kShell;
      s.CreatedAt = s.UpdatedAt = At(2026, 1, 1, 0, 0, 0);
      ASSERT_TRUE(store->CreateSession(ctx_, s).ok()) << s.ID;
    }
    ASSERT_TRUE(store->Close().ok());
  }
  {
    RawDb raw(path_);
    EXPECT_EQ(raw.Text("SELECT last_mode FROM sessions WHERE id='sess-agent'"), "agent");
    EXPECT_EQ(raw.Text("SELECT last_mode FROM sessions WHERE id='sess-shell'"), "shell");
    raw.Exec("UPDATE sessions SET last_mode='' WHERE id='sess-blank'");
    raw.Exec("UPDATE sessions SET last_mode=' agent ' WHERE id='sess-spaced'");
    raw.Exec("UPDATE sessions SET last_mode='Agent!' WHERE id='sess-strange'");
  }
  auto store = OpenOrFail(path_);
  ASSERT_TRUE(store);
  const std::map<std::string, SessionMode> want = {
      {"sess-shell", SessionMode::kShell}, {"sess-agent", SessionMode::kAgent}, {"sess-blank", SessionMode::kShell},
      {"sess-spaced", SessionMode::kAgent}, {"sess-strange", SessionMode::kShell}};
  auto all = store->ListSessions(ctx_);
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), want.size());
  for (const Session& s : *all) EXPECT_EQ(s.LastMode, want.at(s.ID)) << s.ID;
}

TEST_F(StoreFile, OlderSessionsTableGainsTheMissingColumnsWithDefaults) {
  {
    RawDb raw(path_);
    raw.Exec(
        "CREATE TABLE sessions (id TEXT PRIMARY KEY, name TEXT NOT NULL, status TEXT NOT NULL, "
        "created_at TIMESTAMP NOT NULL, updated_at TIMESTAMP NOT NULL, exit_code INTEGER);"
        "INSERT INTO sessions VALUES ('sess-7', 'old one', 'exited', "
        "'2025-12-31 23:59:59.5 +0000 UTC', '2026-01-01 00:00:00 +0000 UTC', 0);");
  }
  auto store = OpenOrFail(path_);
  ASSERT_TRUE(store);

  auto got = store->GetSession(ctx_, "sess-7");
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(got->found);
  const Session& s = got->value;
  EXPECT_EQ(s.Name, "old one");
  EXPECT_EQ(s.Status, session::SessionStatus::kExited);
  EXPECT_EQ(s.CreatedAt, At(2025, 12, 31, 23, 59, 59, 500'000'000));
  EXPECT_EQ(s.UpdatedAt, At(2026, 1, 1, 0, 0, 0));
  EXPECT_EQ(s.ExitCode, std::optional<int>(0));
  EXPECT_FALSE(s.Live || s.NotifyOnWaiting || s.BridgeEnabled || s.LarkMentionModeEnabled ||
               s.AssistantModeEnabled || s.DeveloperModeEnabled);
  EXPECT_EQ(s.HistorySize, 0);
  for (const std::string* text :
       {&s.PeerSessionID, &s.LarkChatID, &s.LarkTopicRootID, &s.LarkThreadID, &s.RecoveryKey,
        &s.LastCWD, &s.LastPrevCWD, &s.LastAgentID, &s.LastAgentKind,
        &s.LastAgentStartCommand, &s.LastAgentResumeCommand, &s.LastAgentHome}) {
    EXPECT_EQ(*text, "");
  }
  EXPECT_EQ(s.LastMode, SessionMode::kShell) << "an older row's blank mode is the shell";

  RawDb raw(path_);
  const auto columns = ColumnsOf(raw, "sessions");
  ASSERT_EQ(columns.size(), 26u);
  EXPECT_EQ(columns[5], "exit_code");
  EXPECT_EQ(columns[6], "live");  // the added ones follow in the step's order
  EXPECT_EQ(columns[11], "lark_topic_root_id");
  EXPECT_EQ(columns[25], "last_agent_home");
  // The rest of the schema came along too, so the store works on the old file.
  Error err = store->AppendOutput(ctx_, "sess-7", 0, "x");
  EXPECT_TRUE(err.ok()) << err.message();
  ASSERT_TRUE(store->Close().ok());

  // A second open finds nothing to do: no schema change, the same row.
  const int64_t version = raw.Int("PRAGMA schema_version");
  const std::string sql = raw.Text("SELECT group_concat(sql, ';') FROM sqlite_master");
  const std::string row = raw.Text(
      "SELECT quote(id)||quote(name)||quote(history_size)||"
      "quote(last_agent_home) FROM sessions");
  store = OpenOrFail(path_);
  ASSERT_TRUE(store);
  EXPECT_EQ(raw.Int("PRAGMA schema_version"), version);
  EXPECT_EQ(raw.Text("SELECT group_concat(sql, ';') FROM sqlite_master"), sql);
  EXPECT_EQ(raw.Text("SELECT quote(id)||quote(name)||quote(history_size)||"
                     "quote(last_agent_home) FROM sessions"),
            row);
}

TEST_F(StoreFile, TableLackingOneColumnGetsJustThatOne) {
  {
    auto store = OpenOrFail(path_);
    ASSERT_TRUE(store);
    Session s;
    s.ID = "sess-1";
    s.Status = session::SessionStatus::kRunning;
    s.HistorySize = 42;
    s.CreatedAt = s.UpdatedAt = At(2026, 3, 1, 9, 0, 0);
    ASSERT_TRUE(store->CreateSession(ctx_, s).ok());
  }
  {
    RawDb raw(path_);
    raw.Exec("ALTER TABLE sessions DROP COLUMN history_size");
  }
  auto store = OpenOrFail(path_);
  ASSERT_TRUE(store);
  RawDb raw(path_);
  const auto columns = ColumnsOf(raw, "sessions");
  ASSERT_EQ(columns.size(), 26u);
  EXPECT_EQ(columns.back(), "history_size");
  EXPECT_EQ(raw.Text("SELECT history_size FROM sessions WHERE id='sess-1'"), "0");
}

TEST_F(StoreFile, DatabaseFilesAreForTheOwnerOnly) {
  const struct {
    const char* name;
    bool exists_before;
  } cases[] = {{"new.db", false}, {"old.db", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.File(c.name);
    if (c.exists_before) {
      { std::ofstream(path).flush(); }  // an empty file is a new database to SQLite
      ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    }
    auto store = OpenOrFail(path);
    ASSERT_TRUE(store);
    for (const std::string& file : {path, path + "-wal", path + "-shm"}) {
      SCOPED_TRACE(file);
      EXPECT_EQ(ModeOf(file), 0600u);
    }
  }
}

TEST_F(StoreFile, LeftoverJournalFilesAreRestrictedToo) {
  {
    auto store = OpenOrFail(path_);
    ASSERT_TRUE(store);
    Session s;
    s.ID = "sess-1";
    s.Status = session::SessionStatus::kRunning;
    s.CreatedAt = s.UpdatedAt = At(2026, 3, 1, 9, 0, 0);
    ASSERT_TRUE(store->CreateSession(ctx_, s).ok());
    // A second connection keeps the -wal and -shm files when the store closes.
    RawDb holder(path_);
    ASSERT_EQ(holder.Text("SELECT count(*) FROM sessions"), "1");
    ASSERT_TRUE(store->Close().ok());
    for (const char* suffix : {"-wal", "-shm"}) {
      ASSERT_EQ(::chmod((path_ + suffix).c_str(), 0644), 0) << suffix;
    }
    auto reopened = OpenOrFail(path_);
    ASSERT_TRUE(reopened);
    for (const char* suffix : {"", "-wal", "-shm"}) {
      SCOPED_TRACE(suffix);
      EXPECT_EQ(ModeOf(path_ + suffix), 0600u);
    }
  }
}

TEST_F(StoreFile, OpenFailuresReturnSQLitesMessage) {
  const std::string garbage = dir_.File("notes.txt");
  {
    std::ofstream out(garbage);
    out << std::string(4096, 'x');
  }
  const struct {
    const char* what;
    std::string path;
    const char* message;
  } cases[] = {
      {"missing folder", dir_.File("no/such/dir/kivo.db"), "unable to open database file"},
      {"not a database", garbage, "file is not a database"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto opened = SQLite::Open(c.path);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), c.message);
  }
}

TEST_F(StoreFile, BackupIsACompleteReadableCopy) {
  auto store = OpenOrFail(path_);
  ASSERT_TRUE(store);
  Session s;
  s.ID = "sess-1";
  s.Name = "kept";
  s.Status = session::SessionStatus::kRunning;
  s.CreatedAt = s.UpdatedAt = At(2026, 3, 1, 9, 0, 0, 7);
  ASSERT_TRUE(store->CreateSession(ctx_, s).ok());
  ASSERT_TRUE(store->AppendOutput(ctx_, "sess-1", 0, "screen").ok());
  ASSERT_TRUE(store->CreateQuickCommand(ctx_, {"qc-1", "n", "t", s.CreatedAt}).ok());

  const std::string copy = dir_.File("backup.db");
  Error err = store->Backup(ctx_, copy);
  ASSERT_TRUE(err.ok()) << err.message();
  // Written after the backup: must not be in it.
  ASSERT_TRUE(store->AppendOutput(ctx_, "sess-1", 1, " later").ok());

  auto backup = OpenOrFail(copy);
  ASSERT_TRUE(backup);
  auto got = backup->GetSession(ctx_, "sess-1");
  ASSERT_TRUE(got && got->found);
  EXPECT_EQ(got->value.Name, "kept");
  EXPECT_EQ(got->value.CreatedAt, s.CreatedAt);
  auto out = backup->Output(ctx_, "sess-1");
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "screen");
  auto commands = backup->ListQuickCommands(ctx_);
  ASSERT_TRUE(commands);
  EXPECT_EQ(commands->size(), 1u);

  // An existing target is never overwritten.
  EXPECT_FALSE(store->Backup(ctx_, copy).ok());
}

}  // namespace
}  // namespace kivo::store
