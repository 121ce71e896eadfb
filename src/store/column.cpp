/*
 * Reads single columns of a statement's current row into C++ values and reports a misfit as an
 * error that names the column. SQLite can store a value of another type than the column declares,
 * so the reads look at the value's actual type before converting it. ReadNullableInteger and
 * ReadBool build on ReadInteger and accept the same forms of number.
 */
#include "store/column.h"

#include <charconv>
#include <cmath>

namespace kivo::store {
namespace {

Error ColumnError(const Statement& st, int col, const std::string& what) {
  return Error::New("reading column " + st.ColumnName(col) + ": " + what);
}

}  // namespace

Result<int64_t> ReadInteger(const Statement& st, int col) {
  switch (st.ColumnType(col)) {
    case SQLITE_INTEGER:
      return st.ColumnInt(col);
    case SQLITE_FLOAT: {
      // 3.0 reads as 3, while 3.5 is refused. The upper bound is exclusive because 2^63 is one
      // more than int64_t can hold; NaN fails the first comparison.
      const double d = st.ColumnDouble(col);
      // Within ±2^63 and whole: the value converts without loss.
      if (std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
        return static_cast<int64_t>(d);
      }
      return ColumnError(st, col, "value " + st.ColumnBytes(col) + " is not an integer");
    }
    case SQLITE_NULL:
      return ColumnError(st, col, "NULL is not an integer");
    default: {
      const std::string text = st.ColumnBytes(col);
      int64_t v = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      // The whole text must be the number: "42" gives 42, but "42x" stops before the end and " 42"
      // does not start. Digits beyond the range of int64_t set ec.
      if (ec == std::errc() && end == text.data() + text.size() && !text.empty()) return v;
      return ColumnError(st, col, "value \"" + text + "\" is not an integer");
    }
  }
}

Result<std::optional<int64_t>> ReadNullableInteger(const Statement& st, int col) {
  // Tested first, because ReadInteger treats NULL as an error.
  if (st.ColumnType(col) == SQLITE_NULL) return std::optional<int64_t>();
  auto v = ReadInteger(st, col);
  if (!v) return v.error();
  return std::optional<int64_t>(*v);
}

Result<bool> ReadBool(const Statement& st, int col) {
  auto v = ReadInteger(st, col);
  if (!v) return v.error();
  return *v != 0;
}

Result<std::string> ReadText(const Statement& st, int col) {
  if (st.ColumnType(col) == SQLITE_NULL) return ColumnError(st, col, "NULL is not a text");
  return st.ColumnBytes(col);
}

Result<TimePoint> ReadTime(const Statement& st, int col) {
  const int type = st.ColumnType(col);
  if (type != SQLITE_TEXT && type != SQLITE_BLOB) {
    return ColumnError(st, col, "value is not a time stamp text");
  }
  auto t = ParseStoreTime(st.ColumnBytes(col));
  if (!t) return Error::Wrap("reading column " + st.ColumnName(col), t.error());
  return *t;
}

void BindTime(Statement& st, int index, TimePoint t) { st.BindText(index, FormatStoreTime(t)); }

}  // namespace kivo::store
