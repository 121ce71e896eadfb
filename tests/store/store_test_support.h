#pragma once
// Shared helpers of the store tests: a temporary folder, a second raw SQLite
// connection for looking behind the store's back, and time stamps.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "common/temp_dir.h"
#include "common/timefmt.h"

namespace kivo::store::testing {

using kivo::testing::TempDir;

// A plain connection to a database file, for setting up and inspecting rows
// in ways the store never would.
class RawDb {
 public:
  explicit RawDb(const std::string& path) {
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
      ADD_FAILURE() << "open " << path << ": " << sqlite3_errmsg(db);
    }
    db_.reset(db);
    sqlite3_busy_timeout(db, 5000);
  }

  // Runs one or more statements; any error fails the test.
  void Exec(const std::string& sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (msg ? msg : "?");
    }
    sqlite3_free(msg);
  }

  // The first column of the first row as text ("<NULL>" for NULL, "<none>" without rows).
  std::string Text(const std::string& sql) {
    std::string out = "<none>";
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_.get());
      return out;
    }
    if (sqlite3_step(st) == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(st, 0);
      out = t ? reinterpret_cast<const char*>(t) : "<NULL>";
    }
    sqlite3_finalize(st);
    return out;
  }

  int64_t Int(const std::string& sql) { return std::stoll(Text(sql)); }

  sqlite3* get() const { return db_.get(); }

 private:
  struct Closer {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
  };
  std::unique_ptr<sqlite3, Closer> db_;
};

// A UTC instant from its calendar fields.
inline TimePoint At(int y, unsigned mo, unsigned d, int h, int mi, int s, int64_t nanos = 0) {
  using namespace std::chrono;
  const sys_days date{year{y} / month{mo} / day{d}};
  return TimePoint(date.time_since_epoch() + hours{h} + minutes{mi} + seconds{s} +
                   nanoseconds{nanos});
}

}  // namespace kivo::store::testing
