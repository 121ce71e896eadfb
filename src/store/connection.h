#pragma once
// The one SQLite connection of a store, closed exactly once.

#include <sqlite3.h>

#include <string>

#include "common/error.h"

namespace kivo::store {

class Connection {
 public:
  Connection() = default;
  // Opens (creating when missing) the database file at path for reading and writing.
  static Result<Connection> Open(const std::string& path);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  sqlite3* get() const { return db_; }
  bool is_open() const { return db_ != nullptr; }
  // The main database's file name, empty for an in-memory database.
  std::string FileName() const;

  // Closes the handle; the connection is empty afterwards even when closing failed.
  Error Close();

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// The connection's latest error text as an Error, as SQLite worded it.
Error LastError(sqlite3* db);

}  // namespace kivo::store
