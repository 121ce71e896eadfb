// The handled chat messages and their waiting inputs, one row per message in
// lark_chat_messages. The waiting inputs are a JSON array of texts.

#include <algorithm>

#include "common/json.h"
#include "store/sqlite_store.h"
#include "store/statement.h"

namespace kivo::store {
namespace {

using session::JournaledChatMessage;

// The queries below compare the waiting column with this exact text, so it has to equal both the
// column's default in schema.cpp and what EncodeWaiting writes for an empty list. If they
// differed, finished rows would never be pruned and would count as handled forever.
constexpr std::string_view kNothingWaiting = "[]";

int64_t JournalMillis(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

TimePoint JournalTime(int64_t millis) { return TimePoint(std::chrono::milliseconds(millis)); }

std::string EncodeWaiting(const std::vector<std::string>& texts) {
  Json a = Json::array();
  for (const auto& t : texts) a.push_back(t);
  return JsonDump(a);
}

// A list that does not read as an array of texts waits for nothing: it is
// never typed half-understood.
std::vector<std::string> DecodeWaiting(const std::string& text) {
  std::vector<std::string> out;
  auto parsed = JsonParse(text);
  if (!parsed.ok() || !parsed->is_array()) return out;
  for (const auto& v : *parsed) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

// Handled messages that wait for nothing leave once the window has passed.
Error PruneHandledMessages(sqlite3* db, TimePoint now) {
  // Strictly older than the window, the counterpart of the >= in HandledRecently: a row exactly at
  // the edge is kept and still counts as handled. A row with inputs waiting is never deleted here,
  // whatever its age.
  auto st = Statement::Prepare(db, "DELETE FROM lark_chat_messages WHERE received_at<? AND waiting=?");
  if (!st) return st.error();
  st->BindInt(1, JournalMillis(now - session::ChatMessageJournal::kRecentWindow));
  st->BindText(2, kNothingWaiting);
  return st->Run();
}

}  // namespace

Result<bool> SQLite::HandledRecently(const Context& ctx, const std::string& message_id, TimePoint now) {
  std::lock_guard lock(mu_);
  if (Error err = ReadyLocked(ctx)) return err;
  // A message counts as handled while it is recent or while it still has inputs waiting, so an old
  // message whose inputs are not done is not taken for a new one. The row's existence is the
  // answer, hence the constant 1 as the selected value.
  auto st = Statement::Prepare(conn_.get(),
                               "SELECT 1 FROM lark_chat_messages WHERE message_id=? AND (received_at>=? OR waiting<>?)");
  if (!st) return st.error();
  st->BindText(1, message_id);
  st->BindInt(2, JournalMillis(now - kRecentWindow));
  st->BindText(3, kNothingWaiting);
  return st->Step();
}

Error SQLite::MarkHandled(const Context& ctx, const std::string& message_id, TimePoint now) {
  std::lock_guard lock(mu_);
  if (Error err = ReadyLocked(ctx)) return err;
  if (Error err = PruneHandledMessages(conn_.get(), now)) return err;
  // An existing row is left untouched: a second mark neither extends its window nor clears inputs
  // stored by AcceptInputs. A new row gets the column defaults, an empty session and nothing
  // waiting.
  auto st = Statement::Prepare(conn_.get(),
                               "INSERT OR IGNORE INTO lark_chat_messages (message_id,received_at) VALUES (?,?)");
  if (!st) return st.error();
  st->BindText(1, message_id);
  st->BindInt(2, JournalMillis(now));
  return st->Run();
}

Error SQLite::AcceptInputs(const Context& ctx, const JournaledChatMessage& m) {
  std::lock_guard lock(mu_);
  if (Error err = ReadyLocked(ctx)) return err;
  if (Error err = PruneHandledMessages(conn_.get(), m.ReceivedAt)) return err;
  // On a repeat the new list replaces the old one rather than adding to it, and received_at keeps
  // its first value, so the message holds its place in the order of WaitingInputs. The update also
  // fills in the session and route of a row that MarkHandled created without them.
  auto st = Statement::Prepare(
      conn_.get(),
      "INSERT INTO lark_chat_messages (message_id,session_id,route_context,waiting,received_at) VALUES (?,?,?,?,?) "
      "ON CONFLICT(message_id) DO UPDATE SET session_id=excluded.session_id,route_context=excluded.route_context,"
      "waiting=excluded.waiting");
  if (!st) return st.error();
  st->BindText(1, m.MessageID);
  st->BindText(2, m.SessionID);
  st->BindText(3, m.RouteContext);
  st->BindText(4, EncodeWaiting(m.Waiting));
  st->BindInt(5, JournalMillis(m.ReceivedAt));
  return st->Run();
}

Error SQLite::InputDone(const Context& ctx, const std::string& message_id, const std::string& text) {
  // Held across both the read and the write, so that no other method of the store changes the list
  // in between and has its change overwritten.
  std::lock_guard lock(mu_);
  if (Error err = ReadyLocked(ctx)) return err;
  auto read = Statement::Prepare(conn_.get(), "SELECT waiting FROM lark_chat_messages WHERE message_id=?");
  if (!read) return read.error();
  read->BindText(1, message_id);
  auto row = read->Step();
  if (!row) return row.error();
  if (!*row) return Error();
  std::vector<std::string> waiting = DecodeWaiting(read->ColumnBytes(0));
  auto it = std::find(waiting.begin(), waiting.end(), text);
  // A text that is not in the list is no error, so reporting the same input twice does no harm
  // when it was listed once. A list that does not decode also ends here, and its column stays as
  // it was.
  if (it == waiting.end()) return Error();
  // Removes one occurrence only: with a, b, a waiting, finishing a leaves b, a. Once the last text
  // goes, the row equals kNothingWaiting and becomes open to pruning.
  waiting.erase(it);
  auto write = Statement::Prepare(conn_.get(), "UPDATE lark_chat_messages SET waiting=? WHERE message_id=?");
  if (!write) return write.error();
  write->BindText(1, EncodeWaiting(waiting));
  write->BindText(2, message_id);
  return write->Run();
}

Result<std::vector<JournaledChatMessage>> SQLite::WaitingInputs(const Context& ctx) {
  std::lock_guard lock(mu_);
  if (Error err = ReadyLocked(ctx)) return err;
  // Oldest message first; rowid settles the order of messages received in the same millisecond.
  auto st = Statement::Prepare(conn_.get(),
                               "SELECT message_id,session_id,route_context,waiting,received_at FROM lark_chat_messages "
                               "WHERE waiting<>? ORDER BY received_at,rowid");
  if (!st) return st.error();
  st->BindText(1, kNothingWaiting);
  std::vector<JournaledChatMessage> out;
  for (;;) {
    auto row = st->Step();
    if (!row) return row.error();
    if (!*row) break;
    JournaledChatMessage m;
    m.MessageID = st->ColumnBytes(0);
    m.SessionID = st->ColumnBytes(1);
    m.RouteContext = st->ColumnBytes(2);
    m.Waiting = DecodeWaiting(st->ColumnBytes(3));
    m.ReceivedAt = JournalTime(st->ColumnInt(4));
    // The query compares only text, so a damaged list gets past it and decodes to nothing; such a
    // row is left out here.
    if (!m.Waiting.empty()) out.push_back(std::move(m));
  }
  return out;
}

Error SQLite::DropSessionInputs(const Context& ctx, const std::string& session_id) {
  std::lock_guard lock(mu_);
  if (Error err = ReadyLocked(ctx)) return err;
  // The rows are emptied rather than deleted, so that a recent message of the dropped session is
  // still recognised as handled when it arrives again.
  auto st = Statement::Prepare(conn_.get(), "UPDATE lark_chat_messages SET waiting=? WHERE session_id=?");
  if (!st) return st.error();
  st->BindText(1, kNothingWaiting);
  st->BindText(2, session_id);
  return st->Run();
}

}  // namespace kivo::store
