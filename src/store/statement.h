#pragma once
// One prepared statement, finalized on every way out of the scope that owns it.

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace kivo::store {

class Statement {
 public:
  static Result<Statement> Prepare(sqlite3* db, std::string_view sql);

  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters count from 1. Values are copied. A failed bind is reported by
  // the next Step, so call sites bind without checking each one.
  void BindInt(int index, int64_t value);
  void BindBool(int index, bool value) { BindInt(index, value ? 1 : 0); }
  void BindText(int index, std::string_view value);
  void BindBlob(int index, std::string_view bytes);  // empty gives a zero-length blob, not NULL
  void BindNull(int index);

  // True when a row is ready, false when the statement is done.
  Result<bool> Step();
  // Steps to the end, discarding any rows.
  Error Run();
  // Makes the statement ready to run again with new parameters.
  void Reset();

  // Columns count from 0 and are valid while a row is ready.
  int ColumnType(int col) const { return sqlite3_column_type(stmt_, col); }
  int64_t ColumnInt(int col) const { return sqlite3_column_int64(stmt_, col); }
  double ColumnDouble(int col) const { return sqlite3_column_double(stmt_, col); }
  // The value's bytes: a blob unchanged, anything else as SQLite's text.
  std::string ColumnBytes(int col) const;
  std::string ColumnName(int col) const;

 private:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  void NoteBind(int rc);

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  Error bind_error_;
};

// Prepares sql and runs it to the end without parameters.
Error Exec(sqlite3* db, std::string_view sql);

}  // namespace kivo::store
