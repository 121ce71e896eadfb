#pragma once
// A transaction that rolls back unless it was committed.

#include <sqlite3.h>

#include "common/error.h"

namespace kivo::store {

class Transaction {
 public:
  static Result<Transaction> Begin(sqlite3* db);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  // On failure the transaction is rolled back when it went out of scope.
  Error Commit();

 private:
  explicit Transaction(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;  // null once committed or moved from
};

}  // namespace kivo::store
