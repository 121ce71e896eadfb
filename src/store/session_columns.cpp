/*
 * Keeps one table, kColumns, that ties each column of the sessions table to a field of Session,
 * and derives the rest from it. The INSERT, UPDATE and SELECT texts are generated by walking it,
 * and the binding and reading in rows.cpp walk it in the same order, so placeholders and values
 * line up. The type of a field selects the Codec that converts it. Migration in schema.cpp takes
 * its column definitions from the same table.
 */
#include "store/session_columns.h"

#include <array>
#include <optional>

#include "store/column.h"

namespace kivo::store {
namespace {

using session::Session;

// How each field type travels through a statement.
template <typename T>
struct Codec;

template <>
struct Codec<std::string> {
  static void Bind(Statement& st, int i, const std::string& v) { st.BindText(i, v); }
  static Result<std::string> Read(const Statement& st, int col) { return ReadText(st, col); }
};

template <>
struct Codec<bool> {
  static void Bind(Statement& st, int i, bool v) { st.BindBool(i, v); }
  static Result<bool> Read(const Statement& st, int col) { return ReadBool(st, col); }
};

template <>
struct Codec<int64_t> {
  static void Bind(Statement& st, int i, int64_t v) { st.BindInt(i, v); }
  static Result<int64_t> Read(const Statement& st, int col) { return ReadInteger(st, col); }
};

template <>
struct Codec<TimePoint> {
  static void Bind(Statement& st, int i, TimePoint v) { BindTime(st, i, v); }
  static Result<TimePoint> Read(const Statement& st, int col) { return ReadTime(st, col); }
};

// The status as its text. Only this service writes the column; a text it
// never writes reads as "exited", so that the row still loads (and is not
// revived) rather than hiding every other session behind a read error.
template <>
struct Codec<session::SessionStatus> {
  static void Bind(Statement& st, int i, session::SessionStatus v) {
    st.BindText(i, session::SessionStatusText(v));
  }
  static Result<session::SessionStatus> Read(const Statement& st, int col) {
    auto text = ReadText(st, col);
    // Only an unknown text falls back to exited; a NULL status is still an error.
    if (!text) return text.error();
    return session::ParseSessionStatus(*text).value_or(session::SessionStatus::kExited);
  }
};

// The mode as its text. Older rows may hold a blank mode; it and any text
// the service never writes read as the shell.
template <>
struct Codec<SessionMode> {
  static void Bind(Statement& st, int i, SessionMode v) { st.BindText(i, SessionModeText(v)); }
  static Result<SessionMode> Read(const Statement& st, int col) {
    auto text = ReadText(st, col);
    // As with the status, a NULL is an error here and does not read as the shell.
    if (!text) return text.error();
    return StoredSessionMode(*text);
  }
};

// The exit code: NULL stands for none.
template <>
struct Codec<std::optional<int>> {
  static void Bind(Statement& st, int i, const std::optional<int>& v) {
    if (v) {
      st.BindInt(i, *v);
    } else {
      st.BindNull(i);
    }
  }
  static Result<std::optional<int>> Read(const Statement& st, int col) {
    auto v = ReadNullableInteger(st, col);
    if (!v) return v.error();
    // There are two layers to open: the Result says whether the read worked, the optional inside
    // it whether the column held a number.
    if (!*v) return std::optional<int>();
    return std::optional<int>(static_cast<int>(**v));
  }
};

// Declared without a body because it is used only inside decltype, where overload deduction turns
// a pointer to a member into the member's type.
template <typename T>
T FieldTypeOf(T Session::*);

// Each field gets its own instantiation with the same signature, which lets the table hold them
// all as plain function pointers. A field type without a Codec specialisation fails to compile,
// since the general template has no definition.
template <auto Field>
void BindField(Statement& st, int i, const Session& s) {
  using T = decltype(FieldTypeOf(Field));
  Codec<T>::Bind(st, i, s.*Field);
}

template <auto Field>
Error ReadField(const Statement& st, int col, Session& s) {
  using T = decltype(FieldTypeOf(Field));
  auto v = Codec<T>::Read(st, col);
  // On failure the field keeps the value it had, and the error goes back to ReadSession, which
  // gives up the whole row.
  if (!v) return v.error();
  s.*Field = std::move(*v);
  return Error();
}

// A column with updatable set to false is written by the INSERT only: it is missing from the SET
// list, and BindSessionUpdate skips it too.
template <auto Field>
constexpr SessionColumn Column(std::string_view name, std::string_view definition, ColumnOrigin origin,
                               bool updatable = true) {
  return SessionColumn{name, definition, origin, updatable, &BindField<Field>, &ReadField<Field>};
}

// Part of the CREATE TABLE statement, and not looked for afterwards in an existing file.
constexpr auto kFirst = ColumnOrigin::kFirstRelease;
// Part of CREATE TABLE as well, and added with ALTER TABLE to an existing file that lacks it.
constexpr auto kEnsured = ColumnOrigin::kEnsured;
// Left out of CREATE TABLE, so new and old files alike get it from ALTER TABLE.
constexpr auto kStep = ColumnOrigin::kColumnStep;

// The order here sets the parameter numbers and result positions, not the layout in the file,
// since the statements name their columns. An entry that ALTER TABLE may add needs a default if it
// is NOT NULL, because SQLite refuses to add such a column without one. Changing the definition of
// an existing entry does not alter files that already have the column.
const std::array<SessionColumn, 26> kColumns{{
    Column<&Session::ID>("id", "TEXT PRIMARY KEY", kFirst, false),
    Column<&Session::Name>("name", "TEXT NOT NULL", kFirst),
    Column<&Session::Status>("status", "TEXT NOT NULL", kFirst),
    Column<&Session::CreatedAt>("created_at", "TIMESTAMP NOT NULL", kFirst, false),
    Column<&Session::UpdatedAt>("updated_at", "TIMESTAMP NOT NULL", kFirst),
    Column<&Session::ExitCode>("exit_code", "INTEGER", kFirst),
    Column<&Session::Live>("live", "INTEGER NOT NULL DEFAULT 0", kEnsured),
    Column<&Session::NotifyOnWaiting>("notify_on_waiting", "INTEGER NOT NULL DEFAULT 0", kEnsured),
    Column<&Session::PeerSessionID>("peer_session_id", "TEXT NOT NULL DEFAULT ''", kEnsured),
    Column<&Session::BridgeEnabled>("bridge_enabled", "INTEGER NOT NULL DEFAULT 0", kEnsured),
    Column<&Session::LarkChatID>("lark_chat_id", "TEXT NOT NULL DEFAULT ''", kEnsured),
    Column<&Session::LarkTopicRootID>("lark_topic_root_id", "TEXT NOT NULL DEFAULT ''", kStep),
    Column<&Session::LarkThreadID>("lark_thread_id", "TEXT NOT NULL DEFAULT ''", kStep),
    Column<&Session::LarkMentionModeEnabled>("lark_mention_mode_enabled", "INTEGER NOT NULL DEFAULT 0", kEnsured),
    Column<&Session::AssistantModeEnabled>("assistant_mode_enabled", "INTEGER NOT NULL DEFAULT 0", kEnsured),
    Column<&Session::DeveloperModeEnabled>("developer_mode_enabled", "INTEGER NOT NULL DEFAULT 0", kStep),
    Column<&Session::HistorySize>("history_size", "INTEGER NOT NULL DEFAULT 0", kEnsured),
    Column<&Session::RecoveryKey>("recovery_key", "TEXT NOT NULL DEFAULT ''", kEnsured),
    Column<&Session::LastMode>("last_mode", "TEXT NOT NULL DEFAULT ''", kEnsured),
    Column<&Session::LastCWD>("last_cwd", "TEXT NOT NULL DEFAULT ''", kEnsured),
    Column<&Session::LastPrevCWD>("last_prev_cwd", "TEXT NOT NULL DEFAULT ''", kEnsured),
    Column<&Session::LastAgentID>("last_agent_id", "TEXT NOT NULL DEFAULT ''", kEnsured),
    Column<&Session::LastAgentKind>("last_agent_kind", "TEXT NOT NULL DEFAULT ''", kEnsured),
    Column<&Session::LastAgentStartCommand>("last_agent_start_command", "TEXT NOT NULL DEFAULT ''", kEnsured),
    Column<&Session::LastAgentResumeCommand>("last_agent_resume_command", "TEXT NOT NULL DEFAULT ''", kEnsured),
    Column<&Session::LastAgentHome>("last_agent_home", "TEXT NOT NULL DEFAULT ''", kEnsured),
}};

// The names joined by commas, each followed by suffix.
std::string NameList(bool updatableOnly, std::string_view suffix) {
  std::string out;
  for (const auto& c : kColumns) {
    if (updatableOnly && !c.updatable) continue;
    // The comma depends on what has been written, not on the position in the table. With
    // updatableOnly the id is skipped, and the list still starts cleanly:
    // name=?,status=?,updated_at=? and so on.
    if (!out.empty()) out += ',';
    out.append(c.name).append(suffix);
  }
  return out;
}

}  // namespace

// The span points into a static array, so callers may keep it.
std::span<const SessionColumn> SessionColumns() { return kColumns; }

const std::string& InsertSessionSQL() {
  // Built on the first call and reused; initialising a local static is thread-safe in C++.
  static const std::string sql = [] {
    std::string marks;
    // One mark per column, the first without a comma: three columns would give ?,?,?.
    for (size_t i = 0; i < kColumns.size(); ++i) marks += i == 0 ? "?" : ",?";
    return "INSERT INTO sessions (" + NameList(false, "") + ") VALUES (" + marks + ")";
  }();
  return sql;
}

const std::string& UpdateSessionSQL() {
  // The id's mark comes after those of the SET list, which is why BindSessionUpdate binds it last.
  static const std::string sql = "UPDATE sessions SET " + NameList(true, "=?") + " WHERE id=?";
  return sql;
}

const std::string& SelectSessionsSQL() {
  // The trailing space lets a WHERE or ORDER BY clause be appended directly.
  static const std::string sql = "SELECT " + NameList(false, "") + " FROM sessions ";
  return sql;
}

}  // namespace kivo::store
