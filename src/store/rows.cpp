/*
 * Moves records into statement parameters and out of result rows purely by position, so the SQL
 * has to list its columns in the order used here. Sessions follow the table behind
 * SessionColumns(), which also generates their SQL; the two smaller records name their fields one
 * by one through RowReader.
 */
#include "store/rows.h"

#include "store/column.h"
#include "store/session_columns.h"

namespace kivo::store {
namespace {

// Reads the row's columns left to right. The first failure is kept and the
// reads after it are skipped, so a row reads as one plain sequence of calls.
class RowReader {
 public:
  explicit RowReader(const Statement& st) : st_(st) {}

  void Text(std::string& out) { Take(ReadText(st_, col_++), out); }
  void Bool(bool& out) { Take(ReadBool(st_, col_++), out); }
  void Time(TimePoint& out) { Take(ReadTime(st_, col_++), out); }

  const Error& err() const { return err_; }

 private:
  template <typename T, typename U>
  void Take(Result<T> r, U& out) {
    // The column has already been read when its result arrives here; after a failure the result is
    // dropped, so the first error stands and the later fields keep their values.
    if (err_) return;
    if (!r) {
      err_ = r.error();
      return;
    }
    out = std::move(*r);
  }

  const Statement& st_;
  int col_ = 0;
  Error err_;
};

}  // namespace

void BindSessionInsert(Statement& st, const session::Session& s) {
  // Parameters count from 1, result columns from 0 as in ReadSession.
  int i = 1;
  for (const auto& c : SessionColumns()) c.bind(st, i++, s);
}

void BindSessionUpdate(Statement& st, const session::Session& s) {
  int i = 1;
  for (const auto& c : SessionColumns()) {
    if (c.updatable) c.bind(st, i++, s);
  }
  // The loop leaves i one past the last field set: 24 of the 26 columns are updatable, so the id
  // becomes parameter 25, the one in the WHERE clause.
  st.BindText(i, s.ID);
}

Result<session::Session> ReadSession(const Statement& st) {
  session::Session s;
  int col = 0;
  for (const auto& c : SessionColumns()) {
    if (Error err = c.read(st, col++, s)) return err;
  }
  return s;
}

Result<session::QuickCommand> ReadQuickCommand(const Statement& st) {
  session::QuickCommand q;
  RowReader r(st);
  r.Text(q.ID);
  r.Text(q.Name);
  r.Text(q.Text);
  r.Time(q.CreatedAt);
  if (r.err()) return r.err();
  return q;
}

Result<session::LarkContactBinding> ReadContactBinding(const Statement& st) {
  session::LarkContactBinding b;
  RowReader r(st);
  r.Text(b.SenderOpenID);
  r.Text(b.DisplayName);
  r.Text(b.ChatID);
  r.Text(b.SessionID);
  r.Bool(b.Active);
  r.Time(b.CreatedAt);
  r.Time(b.UpdatedAt);
  if (r.err()) return r.err();
  return b;
}

}  // namespace kivo::store
