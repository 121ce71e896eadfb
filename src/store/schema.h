#pragma once
// The database's tables, and bringing an existing file up to them.

#include <sqlite3.h>

#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace kivo::store {

struct ColumnDef {
  std::string_view name;
  std::string_view definition;  // declared type and constraints
};

// "CREATE TABLE IF NOT EXISTS <table> (" then one column per line, indented by
// three tabs, and ")" on a line of two tabs.
std::string CreateTableStatement(std::string_view table, std::span<const ColumnDef> columns);

// Brings the connection's database to the current schema; stops at the first
// failing step and returns its error unchanged. Safe to run on every open.
Error Migrate(sqlite3* db);

}  // namespace kivo::store
