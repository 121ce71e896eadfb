#include "store/transaction.h"

#include <utility>

#include "store/statement.h"

namespace kivo::store {

Result<Transaction> Transaction::Begin(sqlite3* db) {
  if (Error err = Exec(db, "BEGIN")) return err;
  return Transaction(db);
}

Transaction::Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Transaction::~Transaction() {
  // SQLite ends a transaction by itself on some errors (a full disk, for one);
  // a ROLLBACK then would only fail. A failed COMMIT leaves it open: end it here,
  // so the next call on this connection does not run inside it.
  // A failed rollback leaves nothing more to undo.
  if (db_ && !sqlite3_get_autocommit(db_)) (void)Exec(db_, "ROLLBACK");
}

Error Transaction::Commit() {
  if (!db_) return Error::New("transaction has already ended");
  Error err = Exec(db_, "COMMIT");
  if (err.ok()) db_ = nullptr;
  return err;
}

}  // namespace kivo::store
