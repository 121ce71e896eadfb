#pragma once
// The sessions table, one column per entry: its name and declared type, where
// the schema creates it, and how the record's field is bound and read. The
// table statements, the migration's column step, the INSERT, UPDATE and SELECT
// column lists and the row binder and reader are all made from this one list,
// so a new column is one new entry.

#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "session/session.h"
#include "store/statement.h"

namespace kivo::store {

// Where a column comes from in the schema.
enum class ColumnOrigin {
  kFirstRelease,  // in the table-creating statement; every file has it
  kEnsured,       // in the table-creating statement, and added to older files by the column step
  kColumnStep,    // created by the column step alone, so it sits at the end of every file's table
};

struct SessionColumn {
  std::string_view name;
  std::string_view definition;  // declared type and constraints
  ColumnOrigin origin;
  bool updatable;  // false for id and created_at, which never change
  void (*bind)(Statement& st, int index, const session::Session& s);
  Error (*read)(const Statement& st, int col, session::Session& s);
};

// Every stored field, in the order of the INSERT and SELECT column lists.
std::span<const SessionColumn> SessionColumns();

// "INSERT INTO sessions (...) VALUES (?,...)" over every column.
const std::string& InsertSessionSQL();
// "UPDATE sessions SET a=?,... WHERE id=?" over the updatable columns.
const std::string& UpdateSessionSQL();
// "SELECT ... FROM sessions " over every column; the caller appends the rest.
const std::string& SelectSessionsSQL();

}  // namespace kivo::store
