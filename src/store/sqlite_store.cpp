/*
 * Runs the store's SQL on one SQLite connection that a single mutex guards. A data method takes
 * the lock, asks ReadyLocked whether a statement may run, and then usually passes its SQL and a
 * binding lambda to ExecWith, QueryAll or QueryOne. Statements and transactions are locals
 * declared after the lock, so they are finalized or rolled back before it is released. Changes
 * over several tables or rows share one Transaction, and an early return undoes them. Close ends
 * the checkpointer before the connection.
 */
#include "store/sqlite_store.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "store/column.h"
#include "store/rows.h"
#include "store/schema.h"
#include "store/session_columns.h"
#include "store/statement.h"
#include "store/transaction.h"

namespace kivo::store {
namespace {

using session::Found;
using session::LarkContactBinding;
using session::QuickCommand;
using session::Session;

// The file holds session tokens and chat ids: only its owner may read it.
// A missing file is no error when missing_ok (SQLite's -wal and -shm files
// come and go with the connection).
Error RestrictToOwner(const std::string& path, bool missing_ok) {
  // Owner read (0400) and owner write (0200) make mode 0600; the group and other bits are cleared
  // whatever the umask left.
  if (::chmod(path.c_str(), S_IRUSR | S_IWUSR) == 0) return Error();
  // Copied at once, because building the message may itself change errno.
  const int e = errno;
  if (missing_ok && e == ENOENT) return Error();
  return Error::New("chmod " + path + ": " + std::strerror(e));
}

// Prepares sql, lets bind fill its parameters and runs it to the end.
template <typename Bind>
Error ExecWith(sqlite3* db, std::string_view sql, Bind&& bind) {
  // bind returns nothing: a parameter that fails to bind comes back as an error from Run, before
  // the statement has executed.
  auto st = Statement::Prepare(db, sql);
  if (!st) return st.error();
  bind(*st);
  return st->Run();
}

// Every row of a query, read by read; the first row that fails to read ends it.
template <typename T, typename Bind, typename Read>
Result<std::vector<T>> QueryAll(sqlite3* db, std::string_view sql, Bind&& bind, Read&& read) {
  auto st = Statement::Prepare(db, sql);
  if (!st) return st.error();
  bind(*st);
  std::vector<T> out;
  for (;;) {
    // Two tests, two meanings: the Result tells whether the step failed, the bool inside it
    // whether there is a row. A failure must not pass for the end of the rows.
    auto row = st->Step();
    if (!row) return row.error();
    if (!*row) return out;
    auto v = read(*st);
    // Rows already collected are dropped with the error, so a caller never gets a partial list.
    if (!v) return v.error();
    out.push_back(std::move(*v));
  }
}

// The first row of a query, if any.
template <typename T, typename Bind, typename Read>
Result<Found<T>> QueryOne(sqlite3* db, std::string_view sql, Bind&& bind, Read&& read) {
  auto st = Statement::Prepare(db, sql);
  if (!st) return st.error();
  bind(*st);
  // Stepped once only; further rows are ignored, and finalizing the statement on return ends the
  // read.
  auto row = st->Step();
  if (!row) return row.error();
  // No row is a success, not an error: the caller sees it from the flag that is set to true only
  // below.
  if (!*row) return Found<T>{};
  auto v = read(*st);
  if (!v) return v.error();
  return Found<T>{std::move(*v), true};
}

constexpr auto kNoParams = [](Statement&) {};

// OR IGNORE skips a row that breaks a uniqueness or NOT NULL constraint and still reports success,
// so the row already stored wins over a repeated one.
constexpr std::string_view kInsertChunk =
    "INSERT OR IGNORE INTO session_output_chunks (session_id,seq,content,created_at) VALUES (?,?,?,?)";

// The indexes follow the column order of kInsertChunk. The data is bound as a blob, so zero bytes
// and characters cut in half at a chunk's edge come back from Output unchanged.
void BindChunk(Statement& st, const std::string& session_id, int64_t seq, const std::string& data,
               const std::string& created_at) {
  st.BindText(1, session_id);
  st.BindInt(2, seq);
  st.BindBlob(3, data);
  st.BindText(4, created_at);
}


}  // namespace

// Built on the first call and kept until the program ends, so the reference stays valid; C++ makes
// this first construction thread-safe.
const Error& SQLite::ErrClosed() {
  static const Error err = Error::New("database is closed");
  return err;
}

Result<std::unique_ptr<SQLite>> SQLite::Open(const std::string& path) {
  auto conn = Connection::Open(path);
  if (!conn) return conn.error();
  // The file exists now (a new one still empty). Restricted before the
  // migration writes anything; the -wal and -shm files SQLite makes next take
  // their mode from it.
  const std::string file = conn->FileName();
  // SQLite gives an empty name for a database without a file, such as one in memory; then there is
  // nothing to restrict and no log to checkpoint.
  if (!file.empty()) {
    if (Error err = RestrictToOwner(file, false)) return err;
  }
  if (Error err = Migrate(conn->get())) return err;
  if (!file.empty()) {
    // Left over from a run before the file was restricted.
    for (const char* suffix : {"-wal", "-shm"}) {
      if (Error err = RestrictToOwner(file + suffix, true)) return err;
    }
  }
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<SQLite> store(new SQLite(std::move(*conn)));
  if (!file.empty()) {
    // The checkpointer is given the store's own mutex and connection, so the store must already be
    // in its place on the heap. The migration is over by then and needs no lock.
    auto c = Checkpointer::Attach(store->conn_.get(), store->mu_, file);
    if (!c) return c.error();
    store->checkpointer_ = std::move(*c);
  }
  return store;
}

SQLite::~SQLite() { (void)Close(); }  // a destructor has nobody to report to

Error SQLite::Close() {
  // Declared outside the block so that it outlives the first lock. A repeated Close finds a null
  // pointer here, and the reset does nothing.
  std::unique_ptr<Checkpointer> checkpointer;
  {
    std::lock_guard lock(mu_);
    checkpointer = std::move(checkpointer_);
  }
  // Ended without the lock: its thread may be waiting for it to empty the log.
  checkpointer.reset();
  // Taken again because the connection may only be touched under mu_. From here on ReadyLocked
  // answers ErrClosed.
  std::lock_guard lock(mu_);
  return conn_.Close();
}

// Closed is tested first, so a closed store reports ErrClosed even when the context is done too.
// The context is only looked at here, between statements; one that is already running is not
// interrupted.
Error SQLite::ReadyLocked(const Context& ctx) const {
  if (!conn_.is_open()) return ErrClosed();
  if (ctx.Done()) return ctx.Err();
  return Error();
}

Error SQLite::Backup(const Context& ctx, const std::string& target) {
  std::lock_guard lock(mu_);
  if (Error err = ReadyLocked(ctx)) return err;
  // VACUUM INTO accepts a parameter for the file name, so a quote in the path needs no escaping.
  // SQLite refuses a target that exists and is not empty. The lock is held for the whole copy, and
  // other calls wait.
  return ExecWith(conn_.get(), "VACUUM INTO ?", [&](Statement& st) { st.BindText(1, target); });
}

// A plain INSERT: unlike a repeated chunk, a row that breaks a constraint is reported as an error.
Error SQLite::CreateSession(const Context& ctx, const Session& s) {
  std::lock_guard lock(mu_);
  if (Error err = ReadyLocked(ctx)) return err;
  return ExecWith(
      conn_.get(),
      InsertSessionSQL(),
      [&](Statement& st) { BindSessionInsert(st, s); });
}

// An id that matches no row changes nothing and still returns success.
Error SQLite::UpdateSession(const Context& ctx, const Session& s) {
  std::lock_guard lock(mu_);
  if (Error err = ReadyLocked(ctx)) return err;
  return ExecWith(
      conn_.get(),
      UpdateSessionSQL(),
      [&](Statement& st) { BindSessionUpdate(st, s); });
}

Result<std::vector<Session>> SQLite::ListSessions(const Context& ctx) {
  std::lock_guard lock(mu_);
  if (Error err = ReadyLocked(ctx)) return err;
  // The appended clause relies on the space that ends SelectSessionsSQL().
  return QueryAll<Session>(
      conn_.get(),
      SelectSessionsSQL() + "ORDER BY created_at DESC",
      kNoParams, ReadSession);
}

Result<Found<Session>> SQLite::GetSession(const Context& ctx, const std::string& id) {
  std::lock_guard lock(mu_);
  if (Error err = ReadyLocked(ctx)) return err;
  return QueryOne<Session>(
      conn_.get(),
      SelectSessionsSQL() + "WHERE id=?",
      [&](Statement& st) { st.BindText(1, id); }, ReadSession);
}

Error SQLite::DeleteSession(const Context& ctx, const std::string& id) {
  // Taken before waiting for the lock, so updated_at tells when the call was made.
  const TimePoint now = Now();
  std::lock_guard lock(mu_);
  if (Error err = ReadyLocked(ctx)) return err;
  sqlite3* db = conn_.get();
  // One transaction: a failure half-way must not leave chunks or live bindings
  // behind a session that is gone.
  auto tx = Transaction::Begin(db);
  if (!tx) return tx.error();
  const auto bind_id = [&](Statement& st) { st.BindText(1, id); };
  if (Error err = ExecWith(db, "DELETE FROM sessions WHERE id=?", bind_id)) return err;
  // Asked again between the statements: if the context ended meanwhile, the return destroys tx,
  // which rolls back the delete above.
  if (Error err = ReadyLocked(ctx)) return err;
  if (Error err = ExecWith(db, "DELETE FROM session_output_chunks WHERE session_id=?", bind_id)) {
    return err;
  }
  if (Error err = ReadyLocked(ctx)) return err;
  // Bindings are switched off, not deleted, so the sender's name and chat id stay in the table.
  if (Error err =
          ExecWith(db, "UPDATE lark_contact_bindings SET active=0,updated_at=? WHERE session_id=?",
                   [&](Statement& st) {
                     BindTime(st, 1, now);
                     st.BindText(2, id);
                   })) {
    return err;
  }
  // The context is not asked again after the last statement; from there only a failing COMMIT can
  // undo the work.
  return tx->Commit();
}

Error SQLite::DeleteAllSessions(const Context& ctx) {
  const TimePoint now = Now();
  std::lock_guard lock(mu_);
  if (Error err = ReadyLocked(ctx)) return err;
  sqlite3* db = conn_.get();
  auto tx = Transaction::Begin(db);
  if (!tx) return tx.error();
  if (Error err = Exec(db, "DELETE FROM sessions")) return err;
  if (Error err = ReadyLocked(ctx)) return err;
  if (Error err = Exec(db, "DELETE FROM session_output_chunks")) return err;
  if (Error err = ReadyLocked(ctx)) return err;
  // Without a WHERE, bindings that were already inactive get the new updated_at as well.
  if (Error err = ExecWith(db, "UPDATE lark_contact_bindings SET active=0,updated_at=?",
                           [&](Statement& st) { BindTime(st, 1, now); })) {
    return err;
  }
  return tx->Commit();
}

Error SQLite::AppendOutput(const Context& ctx, const std::string& session_id, int64_t seq,
                           const std::string& data) {
  const std::string now = FormatStoreTime(Now());
  std::lock_guard lock(mu_);
  if (Error err = ReadyLocked(ctx)) return err;
  // Outside a transaction SQLite commits this single INSERT by itself.
  return ExecWith(conn_.get(), kInsertChunk,
                  [&](Statement& st) { BindChunk(st, session_id, seq, data, now); });
}

Error SQLite::WriteBatch(const Context& ctx, const session::StoreBatch& batch) {
  // One time for the whole batch: three chunks written together carry the same created_at, and
  // only seq orders them.
  const std::string now = FormatStoreTime(Now());
  std::lock_guard lock(mu_);
  // The context is asked once; after BEGIN the batch runs through unless a statement fails.
  if (Error err = ReadyLocked(ctx)) return err;
  sqlite3* db = conn_.get();
  auto tx = Transaction::Begin(db);
  if (!tx) return tx.error();
  // Each statement is prepared once for the whole batch.
  if (!batch.Chunks.empty()) {
    auto st = Statement::Prepare(db, kInsertChunk);
    if (!st) return st.error();
    for (const auto& c : batch.Chunks) {
      // SQLite rejects binds on a statement that has been stepped and not reset. On the first pass
      // this changes nothing.
      st->Reset();
      BindChunk(*st, c.SessionID, c.Seq, c.Data, now);
      if (Error err = st->Run()) return err;
    }
  }
  if (!batch.Sessions.empty()) {
    auto st = Statement::Prepare(db, UpdateSessionSQL());
    if (!st) return st.error();
    // Applied in order, so if a session appears twice the later entry wins. One whose id is not in
    // the table is passed over without an error.
    for (const auto& s : batch.Sessions) {
      st->Reset();
      BindSessionUpdate(*st, s);
      if (Error err = st->Run()) return err;
    }
  }
  return tx->Commit();
}

// Joins the chunks by seq with nothing between them: "ab" at seq 1 and "c" at seq 2 give "abc". A
// session without chunks gives an empty string, not an error.
Result<std::string> SQLite::Output(const Context& ctx, const std::string& session_id) {
  std::lock_guard lock(mu_);
  if (Error err = ReadyLocked(ctx)) return err;
  auto st = Statement::Prepare(
      conn_.get(), "SELECT content FROM session_output_chunks WHERE session_id=? ORDER BY seq ASC");
  if (!st) return st.error();
  st->BindText(1, session_id);
  std::string out;
  for (;;) {
    auto row = st->Step();
    if (!row) return row.error();
    if (!*row) return out;
    // ColumnBytes returns an empty string for NULL, so without this test the chunk would vanish
    // unnoticed.
    if (st->ColumnType(0) == SQLITE_NULL) {
      return Error::New("reading column content: NULL is not a chunk");
    }
    out += st->ColumnBytes(0);
  }
}

Result<std::vector<QuickCommand>> SQLite::ListQuickCommands(const Context& ctx) {
  std::lock_guard lock(mu_);
  if (Error err = ReadyLocked(ctx)) return err;
  return QueryAll<QuickCommand>(
      conn_.get(), "SELECT id,name,text,created_at FROM quick_commands ORDER BY created_at DESC",
      kNoParams, ReadQuickCommand);
}

Error SQLite::CreateQuickCommand(const Context& ctx, const QuickCommand& q) {
  std::lock_guard lock(mu_);
  if (Error err = ReadyLocked(ctx)) return err;
  return ExecWith(conn_.get(),
                  "INSERT INTO quick_commands (id,name,text,created_at) VALUES (?,?,?,?)",
                  [&](Statement& st) {
                    st.BindText(1, q.ID);
                    st.BindText(2, q.Name);
                    st.BindText(3, q.Text);
                    BindTime(st, 4, q.CreatedAt);
                  });
}

Error SQLite::DeleteQuickCommand(const Context& ctx, const std::string& id) {
  std::lock_guard lock(mu_);
  if (Error err = ReadyLocked(ctx)) return err;
  // Deleting an id that does not exist is a success.
  return ExecWith(conn_.get(), "DELETE FROM quick_commands WHERE id=?",
                  [&](Statement& st) { st.BindText(1, id); });
}

Result<Found<LarkContactBinding>> SQLite::GetLarkContactBinding(const Context& ctx,
                                                                const std::string& sender_open_id) {
  std::lock_guard lock(mu_);
  if (Error err = ReadyLocked(ctx)) return err;
  // The query does not filter on active, so a deactivated binding is found too and the caller must
  // look at its flag.
  return QueryOne<LarkContactBinding>(
      conn_.get(),
      "SELECT sender_open_id,display_name,chat_id,session_id,active,created_at,updated_at FROM "
      "lark_contact_bindings WHERE sender_open_id=?",
      [&](Statement& st) { st.BindText(1, sender_open_id); }, ReadContactBinding);
}

Error SQLite::UpsertLarkContactBinding(const Context& ctx, const LarkContactBinding& b) {
  std::lock_guard lock(mu_);
  if (Error err = ReadyLocked(ctx)) return err;
  // excluded is the row that could not be inserted. created_at is left out of the update: a
  // binding stored with time 10 and upserted with CreatedAt 20 and UpdatedAt 30 ends with 10 and
  // 30.
  return ExecWith(
      conn_.get(),
      "INSERT INTO lark_contact_bindings (sender_open_id,display_name,chat_id,session_id,active,"
      "created_at,updated_at) VALUES (?,?,?,?,?,?,?) ON CONFLICT(sender_open_id) DO UPDATE SET "
      "display_name=excluded.display_name,chat_id=excluded.chat_id,session_id=excluded.session_id,"
      "active=excluded.active,updated_at=excluded.updated_at",
      [&](Statement& st) {
        st.BindText(1, b.SenderOpenID);
        st.BindText(2, b.DisplayName);
        st.BindText(3, b.ChatID);
        st.BindText(4, b.SessionID);
        st.BindBool(5, b.Active);
        BindTime(st, 6, b.CreatedAt);
        BindTime(st, 7, b.UpdatedAt);
      });
}

// Only the flag and the time change; an unknown sender is no error.
Error SQLite::DeactivateLarkContactBinding(const Context& ctx, const std::string& sender_open_id) {
  const TimePoint now = Now();
  std::lock_guard lock(mu_);
  if (Error err = ReadyLocked(ctx)) return err;
  return ExecWith(conn_.get(),
                  "UPDATE lark_contact_bindings SET active=0,updated_at=? WHERE sender_open_id=?",
                  [&](Statement& st) {
                    BindTime(st, 1, now);
                    st.BindText(2, sender_open_id);
                  });
}

}  // namespace kivo::store
