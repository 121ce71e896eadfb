#pragma once
// Typed reads of one column of the current row. A value that cannot stand for
// the wanted type is an error rather than a silent zero or empty text.

#include <cstdint>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/timefmt.h"
#include "store/statement.h"

namespace kivo::store {

Result<int64_t> ReadInteger(const Statement& st, int col);
// NULL gives no value.
Result<std::optional<int64_t>> ReadNullableInteger(const Statement& st, int col);
// Any non-zero integer is true.
Result<bool> ReadBool(const Statement& st, int col);
Result<std::string> ReadText(const Statement& st, int col);
// A time stamp in the store's text form.
Result<TimePoint> ReadTime(const Statement& st, int col);

// Binds a time stamp in the store's text form.
void BindTime(Statement& st, int index, TimePoint t);

}  // namespace kivo::store
