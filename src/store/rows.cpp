#include "store/rows.h"

#include "store/column.h"

namespace kivo::store {
namespace {

// The fields from exit_code to last_agent_home, which the INSERT and the
// UPDATE list in the same order. Returns the next free parameter index.
int BindSessionTail(Statement& st, int i, const session::Session& s) {
  if (s.ExitCode) {
    st.BindInt(i++, *s.ExitCode);
  } else {
    st.BindNull(i++);
  }
  st.BindBool(i++, s.Live);
  st.BindBool(i++, s.NotifyOnWaiting);
  st.BindText(i++, s.PeerSessionID);
  st.BindBool(i++, s.BridgeEnabled);
  st.BindText(i++, s.LarkChatID);
  st.BindText(i++, s.LarkTopicRootID);
  st.BindText(i++, s.LarkThreadID);
  st.BindBool(i++, s.LarkMentionModeEnabled);
  st.BindBool(i++, s.AssistantModeEnabled);
  st.BindBool(i++, s.DeveloperModeEnabled);
  st.BindInt(i++, s.HistorySize);
  st.BindText(i++, s.RecoveryKey);
  st.BindText(i++, s.LastMode);
  st.BindText(i++, s.LastCWD);
  st.BindText(i++, s.LastPrevCWD);
  st.BindText(i++, s.LastAgentID);
  st.BindText(i++, s.LastAgentKind);
  st.BindText(i++, s.LastAgentStartCommand);
  st.BindText(i++, s.LastAgentResumeCommand);
  st.BindText(i++, s.LastAgentHome);
  return i;
}

// Reads the row's columns left to right. The first failure is kept and the
// reads after it are skipped, so a row reads as one plain sequence of calls.
class RowReader {
 public:
  explicit RowReader(const Statement& st) : st_(st) {}

  void Text(std::string& out) { Take(ReadText(st_, col_++), out); }
  void Bool(bool& out) { Take(ReadBool(st_, col_++), out); }
  void Integer(int64_t& out) { Take(ReadInteger(st_, col_++), out); }
  void Time(TimePoint& out) { Take(ReadTime(st_, col_++), out); }
  void NullableInt(std::optional<int>& out) {
    std::optional<int64_t> v;
    Take(ReadNullableInteger(st_, col_++), v);
    if (v) {
      out = static_cast<int>(*v);
    } else {
      out.reset();
    }
  }

  const Error& err() const { return err_; }

 private:
  template <typename T, typename U>
  void Take(Result<T> r, U& out) {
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
  st.BindText(1, s.ID);
  st.BindText(2, s.Name);
  st.BindText(3, s.Status);
  BindTime(st, 4, s.CreatedAt);
  BindTime(st, 5, s.UpdatedAt);
  BindSessionTail(st, 6, s);
}

void BindSessionUpdate(Statement& st, const session::Session& s) {
  st.BindText(1, s.Name);
  st.BindText(2, s.Status);
  BindTime(st, 3, s.UpdatedAt);
  const int next = BindSessionTail(st, 4, s);
  st.BindText(next, s.ID);
}

Result<session::Session> ReadSession(const Statement& st) {
  session::Session s;
  RowReader r(st);
  r.Text(s.ID);
  r.Text(s.Name);
  r.Text(s.Status);
  r.Time(s.CreatedAt);
  r.Time(s.UpdatedAt);
  r.NullableInt(s.ExitCode);
  r.Bool(s.Live);
  r.Bool(s.NotifyOnWaiting);
  r.Text(s.PeerSessionID);
  r.Bool(s.BridgeEnabled);
  r.Text(s.LarkChatID);
  r.Text(s.LarkTopicRootID);
  r.Text(s.LarkThreadID);
  r.Bool(s.LarkMentionModeEnabled);
  r.Bool(s.AssistantModeEnabled);
  r.Bool(s.DeveloperModeEnabled);
  r.Integer(s.HistorySize);
  r.Text(s.RecoveryKey);
  r.Text(s.LastMode);
  r.Text(s.LastCWD);
  r.Text(s.LastPrevCWD);
  r.Text(s.LastAgentID);
  r.Text(s.LastAgentKind);
  r.Text(s.LastAgentStartCommand);
  r.Text(s.LastAgentResumeCommand);
  r.Text(s.LastAgentHome);
  if (r.err()) return r.err();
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
