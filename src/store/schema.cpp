#include "store/schema.h"

#include <array>
#include <vector>

#include "store/session_columns.h"
#include "store/statement.h"

namespace kivo::store {
namespace {

// The sessions table as the table-creating statement lists it. Columns added
// after the first release are created by the column step only, so old and new
// files end up with the same layout.
std::vector<ColumnDef> CreatedSessionColumns() {
  std::vector<ColumnDef> out;
  for (const auto& c : SessionColumns()) {
    if (c.origin != ColumnOrigin::kColumnStep) out.push_back({c.name, c.definition});
  }
  return out;
}

constexpr std::array<ColumnDef, 5> kOutputChunkColumns{{
    {"id", "INTEGER PRIMARY KEY AUTOINCREMENT"},
    {"session_id", "TEXT NOT NULL"},
    {"seq", "INTEGER NOT NULL"},
    {"content", "BLOB NOT NULL"},
    {"created_at", "TIMESTAMP NOT NULL"},
}};

constexpr std::array<ColumnDef, 4> kQuickCommandColumns{{
    {"id", "TEXT PRIMARY KEY"},
    {"name", "TEXT NOT NULL"},
    {"text", "TEXT NOT NULL"},
    {"created_at", "TIMESTAMP NOT NULL"},
}};

constexpr std::array<ColumnDef, 7> kContactBindingColumns{{
    {"sender_open_id", "TEXT PRIMARY KEY"},
    {"display_name", "TEXT NOT NULL DEFAULT ''"},
    {"chat_id", "TEXT NOT NULL"},
    {"session_id", "TEXT NOT NULL"},
    {"active", "INTEGER NOT NULL DEFAULT 1"},
    {"created_at", "TIMESTAMP NOT NULL"},
    {"updated_at", "TIMESTAMP NOT NULL"},
}};

// One row per chat message the bot handled: remembered for the repeat check
// while recent, and for as long as inputs it handed to its session wait
// (a JSON array of texts). received_at is in Unix milliseconds.
constexpr std::array<ColumnDef, 5> kChatMessageColumns{{
    {"message_id", "TEXT PRIMARY KEY"},
    {"session_id", "TEXT NOT NULL DEFAULT ''"},
    {"route_context", "TEXT NOT NULL DEFAULT ''"},
    {"waiting", "TEXT NOT NULL DEFAULT '[]'"},
    {"received_at", "INTEGER NOT NULL"},
}};

// The names of the sessions table's columns. The rows are read to the end
// before anything else runs on the connection.
Result<std::vector<std::string>> SessionColumnNames(sqlite3* db) {
  auto st = Statement::Prepare(db, "PRAGMA table_info(sessions)");
  if (!st) return st.error();
  std::vector<std::string> names;
  for (;;) {
    auto row = st->Step();
    if (!row) return row.error();
    if (!*row) break;
    // cid, name, type, notnull, dflt_value, pk: only the name matters here.
    names.push_back(st->ColumnBytes(1));
  }
  return names;
}

Error EnsureSessionColumn(sqlite3* db, const ColumnDef& col) {
  auto names = SessionColumnNames(db);
  if (!names) return names.error();
  for (const auto& name : *names) {
    if (name == col.name) return Error();
  }
  std::string sql = "ALTER TABLE sessions ADD COLUMN ";
  sql.append(col.name).append(" ").append(col.definition);
  return Exec(db, sql);
}

}  // namespace

std::string CreateTableStatement(std::string_view table, std::span<const ColumnDef> columns) {
  std::string sql = "CREATE TABLE IF NOT EXISTS ";
  sql.append(table).append(" (\n");
  for (size_t i = 0; i < columns.size(); ++i) {
    sql.append("\t\t\t").append(columns[i].name).append(" ").append(columns[i].definition);
    if (i + 1 < columns.size()) sql.append(",");
    sql.append("\n");
  }
  sql.append("\t\t)");
  return sql;
}

Error Migrate(sqlite3* db) {
  const std::string steps[] = {
      // Before anything is written, so only a new file takes it: an output
      // chunk of a few KiB fits one page instead of spilling into overflow
      // pages, which halves the pages a flood writes.
      "PRAGMA page_size = 16384",
      "PRAGMA busy_timeout = 5000",
      "PRAGMA journal_mode = WAL",
      // With WAL a commit no longer waits for the disk; a power cut may lose the
      // last commits but never corrupts the file.
      "PRAGMA synchronous=NORMAL",
      CreateTableStatement("sessions", CreatedSessionColumns()),
      CreateTableStatement("session_output_chunks", kOutputChunkColumns),
      "CREATE UNIQUE INDEX IF NOT EXISTS idx_session_output_chunks_session_seq ON "
      "session_output_chunks(session_id, seq)",
      CreateTableStatement("quick_commands", kQuickCommandColumns),
      CreateTableStatement("lark_contact_bindings", kContactBindingColumns),
      CreateTableStatement("lark_chat_messages", kChatMessageColumns),
  };
  for (const auto& sql : steps) {
    if (Error err = Exec(db, sql)) return err;
  }
  // Every session column that a file written by an older version may lack.
  for (const auto& c : SessionColumns()) {
    if (c.origin == ColumnOrigin::kFirstRelease) continue;
    if (Error err = EnsureSessionColumn(db, {c.name, c.definition})) return err;
  }
  return Error();
}

}  // namespace kivo::store
