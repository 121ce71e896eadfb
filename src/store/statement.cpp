/*
 * Carries one SQLite statement from Prepare through its binds and steps to finalize. A failed bind
 * is kept in bind_error_ and returned by the next Step, and so by Run, before SQLite executes
 * anything. Reset clears that error along with the parameters for another round. The object owns
 * the handle; a moved-from one holds null, which sqlite3_finalize accepts.
 */
#include "store/statement.h"

#include <utility>

#include "store/connection.h"

namespace kivo::store {

Result<Statement> Statement::Prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // The length is passed, so sql needs no terminating zero. Only the first statement in the text
  // is compiled.
  const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return LastError(db);
  }
  // Text that is blank or only a comment compiles without an error but yields no statement.
  if (!stmt) return Error::New("empty SQL statement");
  return Statement(db, stmt);
}

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_),
      stmt_(std::exchange(other.stmt_, nullptr)),
      bind_error_(std::move(other.bind_error_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = other.db_;
    stmt_ = std::exchange(other.stmt_, nullptr);
    bind_error_ = std::move(other.bind_error_);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

void Statement::NoteBind(int rc) {
  // The message must be taken now: a later call on the connection replaces it.
  if (rc != SQLITE_OK && bind_error_.ok()) bind_error_ = LastError(db_);
}

void Statement::BindInt(int index, int64_t value) {
  NoteBind(sqlite3_bind_int64(stmt_, index, value));
}

void Statement::BindText(int index, std::string_view value) {
  // A null pointer would bind NULL; an empty view must stay an empty text.
  NoteBind(sqlite3_bind_text64(stmt_, index, value.data() ? value.data() : "", value.size(),
                               SQLITE_TRANSIENT, SQLITE_UTF8));
}

void Statement::BindBlob(int index, std::string_view bytes) {
  NoteBind(sqlite3_bind_blob64(stmt_, index, bytes.data() ? bytes.data() : "", bytes.size(),
                               SQLITE_TRANSIENT));
}

void Statement::BindNull(int index) { NoteBind(sqlite3_bind_null(stmt_, index)); }

Result<bool> Statement::Step() {
  if (bind_error_) return bind_error_;
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return LastError(db_);
}

void Statement::Reset() {
  // The return value repeats the error of the last step, which Step has already reported, so it is
  // ignored.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  bind_error_ = Error();
}

Error Statement::Run() {
  for (;;) {
    auto row = Step();
    if (!row) return row.error();
    if (!*row) return Error();
  }
}

std::string Statement::ColumnBytes(int col) const {
  // The pointer call comes first: it may convert the value, which changes its length.
  const void* p = ColumnType(col) == SQLITE_BLOB
                      ? sqlite3_column_blob(stmt_, col)
                      : static_cast<const void*>(sqlite3_column_text(stmt_, col));
  const int n = sqlite3_column_bytes(stmt_, col);
  // SQL NULL and a zero-length blob both give a null pointer and become an empty string;
  // ColumnType tells them apart.
  if (!p || n <= 0) return {};
  return std::string(static_cast<const char*>(p), static_cast<size_t>(n));
}

std::string Statement::ColumnName(int col) const {
  const char* name = sqlite3_column_name(stmt_, col);
  return name ? std::string(name) : std::string();
}

Error Exec(sqlite3* db, std::string_view sql) {
  auto st = Statement::Prepare(db, sql);
  if (!st) return st.error();
  return st->Run();
}

}  // namespace kivo::store
