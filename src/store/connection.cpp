#include "store/connection.h"

#include <utility>

namespace kivo::store {

Error LastError(sqlite3* db) { return Error::New(sqlite3_errmsg(db)); }

Result<Connection> Connection::Open(const std::string& path) {
  sqlite3* db = nullptr;
  // The store serialises every call on its own mutex, so SQLite's per-connection
  // mutex would only add cost.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A handle is usually allocated even on failure and carries the message.
    Error err = db ? LastError(db) : Error::New(sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return err;
  }
  return Connection(db);
}

Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    (void)Close();  // a replaced connection has nobody to report to
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Connection::~Connection() { (void)Close(); }  // a destructor has nobody to report to

std::string Connection::FileName() const {
  if (!db_) return {};
  const char* name = sqlite3_db_filename(db_, "main");
  return name ? std::string(name) : std::string();
}

Error Connection::Close() {
  sqlite3* db = std::exchange(db_, nullptr);
  if (!db) return Error();
  if (sqlite3_close(db) == SQLITE_OK) return Error();
  Error err = LastError(db);
  // Still open (a statement outlived us): let SQLite free it once that one is done.
  sqlite3_close_v2(db);
  return err;
}

}  // namespace kivo::store
