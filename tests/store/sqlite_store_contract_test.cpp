// What every caller of the session runtime's Store may rely on, checked
// against the SQLite store on real files.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/context.h"
#include "store/sqlite_store.h"
#include "store_test_support.h"

namespace kivo::store {
namespace {

using session::LarkContactBinding;
using session::QuickCommand;
using session::Session;
using testing::At;
using testing::RawDb;
using testing::TempDir;

// Every stored field of a record in one comparable line, so a mismatch shows
// which field went wrong.
std::string Stored(const Session& s) {
  // An absent exit code prints as "none", so it cannot be mistaken for 0. AgentName and
  // NotificationsAvailable are printed although the store drops them, which is why a test that
  // sets them compares against AsStored.
  std::ostringstream o;
  o << "id=" << s.ID << " name=" << s.Name << " status=" << s.Status
    << " created=" << UnixNano(s.CreatedAt) << " updated=" << UnixNano(s.UpdatedAt)
    << " exit=" << (s.ExitCode ? std::to_string(*s.ExitCode) : "none") << " live=" << s.Live
    << " notify=" << s.NotifyOnWaiting << " peer=" << s.PeerSessionID
    << " bridge=" << s.BridgeEnabled << " chat=" << s.LarkChatID << " topic=" << s.LarkTopicRootID
    << " thread=" << s.LarkThreadID << " mention=" << s.LarkMentionModeEnabled
    << " assistant=" << s.AssistantModeEnabled << " developer=" << s.DeveloperModeEnabled
    << " history=" << s.HistorySize << " key=" << s.RecoveryKey << " mode=" << s.LastMode
    << " cwd=" << s.LastCWD << " prev=" << s.LastPrevCWD << " agent=" << s.LastAgentID
    << " kind=" << s.LastAgentKind << " start=" << s.LastAgentStartCommand
    << " resume=" << s.LastAgentResumeCommand << " home=" << s.LastAgentHome
    << " agent_name=" << s.AgentName << " available=" << s.NotificationsAvailable;
  return o.str();
}

// Times are printed as Unix nanoseconds, so two bindings that differ by a single nanosecond give
// different lines.
std::string Stored(const LarkContactBinding& b) {
  std::ostringstream o;
  o << "sender=" << b.SenderOpenID << " name=" << b.DisplayName << " chat=" << b.ChatID
    << " session=" << b.SessionID << " active=" << b.Active << " created=" << UnixNano(b.CreatedAt)
    << " updated=" << UnixNano(b.UpdatedAt);
  return o.str();
}

// A record whose stored fields all differ from their defaults and from each other.
Session FullSession(const std::string& id, TimePoint created) {
  Session s;
  s.ID = id;
  s.Name = "name of " + id;
  s.Status = session::SessionStatus::kWaiting;
  s.CreatedAt = created;
  // The offset fills all nine decimals, so a store that rounded to microseconds or milliseconds
  // would not give back the same value.
  s.UpdatedAt = created + std::chrono::nanoseconds(123456789);
  s.ExitCode = 3;
  s.Live = true;
  s.NotifyOnWaiting = true;
  // Text built from the id keeps two records apart, so a row returned for the wrong session shows
  // in the comparison.
  s.PeerSessionID = "peer-" + id;
  s.BridgeEnabled = true;
  s.LarkChatID = "oc_" + id;
  s.LarkTopicRootID = "om_root_" + id;
  s.LarkThreadID = "omt_" + id;
  s.LarkMentionModeEnabled = true;
  s.AssistantModeEnabled = true;
  s.DeveloperModeEnabled = true;
  s.HistorySize = 9'000'000'000LL;  // beyond 32 bits
  s.RecoveryKey = "0123456789abcdef0123456789abcdef";
  s.LastMode = SessionMode::kAgent;
  // Non-ASCII text and single quotes check that the path is passed to SQLite as a value and comes
  // back byte for byte.
  s.LastCWD = "/home/u/项目 with 'quotes'";
  s.LastPrevCWD = "/home/u";
  s.LastAgentID = "claude";
  s.LastAgentKind = "claude";
  s.LastAgentStartCommand = "claude --flag";
  s.LastAgentResumeCommand = "claude --resume abc";
  s.LastAgentHome = "/home/u/.kivo/data/sessions/x/claude_home";
  return s;
}

// What a record reads back as: the fields that are never stored are empty.
Session AsStored(Session s) {
  // The record is taken by value, so clearing these two fields leaves the caller's original as it
  // was.
  s.AgentName.clear();
  s.NotificationsAvailable = false;
  return s;
}

LarkContactBinding Binding(const std::string& sender, const std::string& session_id, TimePoint t) {
  LarkContactBinding b;
  b.SenderOpenID = sender;
  b.DisplayName = "display " + sender;
  b.ChatID = "oc_chat_" + sender;
  b.SessionID = session_id;
  // Active is on from the start, so a test that expects a deactivated binding sees a real change.
  // Tests that need the opposite clear it themselves.
  b.Active = true;
  b.CreatedAt = t;
  b.UpdatedAt = t;
  return b;
}

// Holds one store on a real file and wraps its calls so that a failure is reported with the
// store's own message. The members are destroyed in reverse order, the store before the directory
// its file lies in.
class StoreContract : public ::testing::Test {
 protected:
  void SetUp() override { Open(); }

  void Open() {
    auto opened = SQLite::Open(path_);
    ASSERT_TRUE(opened) << opened.error().message();
    sqlite_ = std::move(*opened);
  }

  // The old store is closed and destroyed before the next one opens, so what is read afterwards
  // can only come from the file.
  void Reopen() {
    ASSERT_TRUE(sqlite_->Close().ok());
    sqlite_.reset();
    Open();
  }

  // Tests go through the interface the session runtime uses. Close and Backup are called on
  // sqlite_ itself.
  session::Store& store() { return *sqlite_; }

  // A failed ASSERT in a helper such as this leaves only the helper. The test is marked as failed
  // but runs on.
  void Create(const Session& s) {
    Error err = store().CreateSession(ctx_, s);
    ASSERT_TRUE(err.ok()) << err.message();
  }

  void Append(const std::string& id, int64_t seq, const std::string& data) {
    Error err = store().AppendOutput(ctx_, id, seq, data);
    ASSERT_TRUE(err.ok()) << err.message();
  }

  void Upsert(const LarkContactBinding& b) {
    Error err = store().UpsertLarkContactBinding(ctx_, b);
    ASSERT_TRUE(err.ok()) << err.message();
  }

  // The stored record, or an empty one (with a failure) when absent.
  Session Get(const std::string& id) {
    auto got = store().GetSession(ctx_, id);
    EXPECT_TRUE(got) << got.error().message();
    if (!got) return {};
    EXPECT_TRUE(got->found) << id;
    return got->value;
  }

  // Unlike Get, this takes an absent row as a plain answer. Only an error from the store fails the
  // test.
  bool Has(const std::string& id) {
    auto got = store().GetSession(ctx_, id);
    EXPECT_TRUE(got) << got.error().message();
    return got && got->found;
  }

  std::string OutputOf(const std::string& id) {
    auto out = store().Output(ctx_, id);
    EXPECT_TRUE(out) << out.error().message();
    // The marker differs from the empty string, which is the valid answer for a session without
    // output.
    return out ? *out : std::string("<error>");
  }

  LarkContactBinding GetBinding(const std::string& sender) {
    auto got = store().GetLarkContactBinding(ctx_, sender);
    EXPECT_TRUE(got) << got.error().message();
    if (!got) return {};
    EXPECT_TRUE(got->found) << sender;
    return got->value;
  }

  // The ids keep the order of the store's list, so this serves both for checking the sorting and
  // for checking which sessions exist.
  std::vector<std::string> SessionIDs() {
    auto list = store().ListSessions(ctx_);
    EXPECT_TRUE(list) << list.error().message();
    std::vector<std::string> ids;
    if (list) {
      for (const auto& s : *list) ids.push_back(s.ID);
    }
    return ids;
  }

  TempDir dir_;
  std::string path_ = dir_.File("kivo.db");
  Context ctx_ = Context::Background();
  std::unique_ptr<SQLite> sqlite_;
};

TEST_F(StoreContract, SessionReadsBackAsCreatedWithoutUnstoredFields) {
  Session s = FullSession("sess-1", At(2026, 3, 1, 9, 5, 7, 250'000'000));
  // Both fields get values that the store has to drop. With their defaults the test could not tell
  // whether they had been stored.
  s.AgentName = "Claude Code";
  s.NotificationsAvailable = true;
  Create(s);

  EXPECT_EQ(Stored(Get("sess-1")), Stored(AsStored(s)));
  auto list = store().ListSessions(ctx_);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(Stored(list->front()), Stored(AsStored(s)));

  // Time stamps are text that sorts chronologically.
  RawDb raw(path_);
  // The fraction of 250,000,000 nanoseconds is written as .25, without trailing zeros, and the
  // time is in UTC. The file is read past the store to see the text itself.
  EXPECT_EQ(raw.Text("SELECT typeof(created_at) || ' ' || created_at FROM sessions"),
            "text 2026-03-01 09:05:07.25 +0000 UTC");
}

TEST_F(StoreContract, RecordWithOnlyDefaultsRoundTrips) {
  Session s;
  s.ID = "sess-2";
  s.Name = "";
  s.Status = session::SessionStatus::kRunning;
  s.CreatedAt = At(2026, 1, 2, 3, 4, 5);
  s.UpdatedAt = s.CreatedAt;
  Create(s);
  // No AsStored is needed here, since the fields that are not stored were left at their defaults.
  EXPECT_EQ(Stored(Get("sess-2")), Stored(s));
}

TEST_F(StoreContract, CreatingAStoredIdFailsWithSQLitesMessageAndKeepsTheFirst) {
  Session first = FullSession("sess-1", At(2026, 3, 1, 9, 0, 0));
  Create(first);
  // The two records share their id but not their name, so the name read back at the end tells
  // which of them was kept.
  Session second = FullSession("sess-1", At(2026, 3, 2, 9, 0, 0));
  second.Name = "second";

  Error err = store().CreateSession(ctx_, second);
  EXPECT_EQ(err.message(), "UNIQUE constraint failed: sessions.id");
  EXPECT_EQ(Get("sess-1").Name, first.Name);
}

TEST_F(StoreContract, UnknownSessionIsNotFoundWithoutError) {
  Create(FullSession("sess-1", At(2026, 3, 1, 9, 0, 0)));
  auto got = store().GetSession(ctx_, "sess-404");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_FALSE(got->found);
  // When found is false the value must be an untouched default record, not leftovers of another
  // row.
  EXPECT_EQ(Stored(got->value), Stored(Session{}));
}

TEST_F(StoreContract, ListSessionsIsNewestFirst) {
  // Inserted out of order; the fractions check that the text form sorts like time.
  const struct {
    const char* id;
    TimePoint created;
  } rows[] = {
      {"sess-b", At(2026, 3, 1, 9, 5, 7, 250'000'000)},
      {"sess-d", At(2026, 3, 1, 10, 0, 0)},
      {"sess-a", At(2026, 3, 1, 9, 5, 7)},
      {"sess-c", At(2026, 3, 1, 9, 5, 7, 500'000'000)},
      {"sess-e", At(2027, 1, 1, 0, 0, 0, 1)},
  };
  for (const auto& r : rows) Create(FullSession(r.id, r.created));
  EXPECT_EQ(SessionIDs(),
            (std::vector<std::string>{"sess-e", "sess-d", "sess-c", "sess-b", "sess-a"}));
}

TEST_F(StoreContract, UpdateOverwritesAllButCreationAndUnknownIdStoresNothing) {
  Session s = FullSession("sess-1", At(2026, 3, 1, 9, 0, 0));
  Create(s);

  Session changed;  // every stored field different, back to defaults where possible
  changed.ID = "sess-1";
  changed.Name = "renamed";
  changed.Status = session::SessionStatus::kExited;
  changed.CreatedAt = At(2030, 1, 1, 0, 0, 0);  // must not be written
  changed.UpdatedAt = At(2026, 3, 1, 10, 0, 0, 1);
  changed.ExitCode = std::nullopt;
  // A negative size shows that the number is written as given, neither clamped nor read as
  // unsigned.
  changed.HistorySize = -1;
  changed.LastMode = SessionMode::kShell;
  ASSERT_TRUE(store().UpdateSession(ctx_, changed).ok());

  // The expected record is the new one with only the first creation time put back.
  Session want = changed;
  want.CreatedAt = s.CreatedAt;
  EXPECT_EQ(Stored(Get("sess-1")), Stored(want));

  Session stranger = FullSession("sess-404", At(2026, 3, 1, 9, 0, 0));
  // An update of an unknown id succeeds but must not insert a row. The caller gets no sign that
  // nothing was written, so the list is checked.
  EXPECT_TRUE(store().UpdateSession(ctx_, stranger).ok());
  EXPECT_EQ(SessionIDs(), std::vector<std::string>{"sess-1"});
  EXPECT_EQ(Stored(Get("sess-1")), Stored(want));
}

TEST_F(StoreContract, ExitCodeNullIsDistinctFromZero) {
  // "<NULL>" is how the raw reader shows an SQL NULL. It is kept apart from "0", and 137 and -1
  // must come through unchanged.
  const struct {
    std::optional<int> code;
    const char* stored;
  } cases[] = {{std::nullopt, "<NULL>"}, {0, "0"}, {137, "137"}, {-1, "-1"}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    ++n;
    // The counter gives each case its own id, so the rows of earlier cases can stay in the table.
    Session s = FullSession("sess-" + std::to_string(n), At(2026, 3, 1, 9, 0, n));
    s.ExitCode = c.code;
    Create(s);
    EXPECT_EQ(Get(s.ID).ExitCode, c.code);
    RawDb raw(path_);
    EXPECT_EQ(raw.Text("SELECT exit_code FROM sessions WHERE id='" + s.ID + "'"), c.stored);

    // And the same through an update of a record that had the other kind.
    s.ExitCode = c.code ? std::nullopt : std::optional<int>(0);
    ASSERT_TRUE(store().UpdateSession(ctx_, s).ok());
    EXPECT_EQ(Get(s.ID).ExitCode, s.ExitCode);
  }
}

TEST_F(StoreContract, AnyNonZeroIntegerReadsAsTrue) {
  // Each column name is paired with a pointer to the member it should fill, so two columns swapped
  // in the store's mapping would fail under the name of the column at fault.
  const struct {
    const char* column;
    bool Session::*field;
  } columns[] = {
      {"live", &Session::Live},
      {"notify_on_waiting", &Session::NotifyOnWaiting},
      {"bridge_enabled", &Session::BridgeEnabled},
      {"lark_mention_mode_enabled", &Session::LarkMentionModeEnabled},
      {"assistant_mode_enabled", &Session::AssistantModeEnabled},
      {"developer_mode_enabled", &Session::DeveloperModeEnabled},
  };
  Session s;
  s.ID = "sess-1";
  s.Status = session::SessionStatus::kRunning;
  s.CreatedAt = s.UpdatedAt = At(2026, 3, 1, 9, 0, 0);
  Create(s);
  LarkContactBinding b = Binding("ou_1", "sess-1", At(2026, 3, 1, 9, 0, 0));
  // The binding starts inactive, so the true at the end can only come from the 5 written past the
  // store.
  b.Active = false;
  Upsert(b);

  RawDb raw(path_);
  for (const auto& c : columns) {
    SCOPED_TRACE(c.column);
    // There is just one session, so the statement needs no WHERE clause. Setting the column back
    // to 0 also keeps an earlier column from hiding a mistake in a later one.
    raw.Exec(std::string("UPDATE sessions SET ") + c.column + "=5");
    Session got = Get("sess-1");
    EXPECT_TRUE(got.*c.field);
    raw.Exec(std::string("UPDATE sessions SET ") + c.column + "=0");
    got = Get("sess-1");
    EXPECT_FALSE(got.*c.field);
  }
  raw.Exec("UPDATE lark_contact_bindings SET active=5");
  EXPECT_TRUE(GetBinding("ou_1").Active);
}

TEST_F(StoreContract, RowsThatCannotBeReadAreErrorsNotZeros) {
  // Each statement spoils one column of an otherwise good row. Reading such a value as 0, false or
  // the epoch would hide the damage.
  const struct {
    const char* what;
    const char* sql;
  } cases[] = {
      {"time stamp in another form", "UPDATE sessions SET created_at='yesterday'"},
      {"time stamp as a number", "UPDATE sessions SET updated_at=1700000000"},
      {"text in an integer column", "UPDATE sessions SET history_size='many'"},
      {"text in a boolean column", "UPDATE sessions SET live='yes'"},
      {"fraction in an exit code", "UPDATE sessions SET exit_code=1.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The row spoiled by the previous case has to go first, or it would collide with the new
    // sess-1. Deleting must therefore work on rows that cannot be read.
    ASSERT_TRUE(store().DeleteAllSessions(ctx_).ok());
    Create(FullSession("sess-1", At(2026, 3, 1, 9, 0, 0)));
    // Column affinity keeps such values as they are: SQLite stores what it is given.
    RawDb raw(path_);
    raw.Exec(c.sql);

    // One bad column fails the whole record, and one bad record fails the whole list. It is not
    // left out silently.
    auto got = store().GetSession(ctx_, "sess-1");
    EXPECT_FALSE(got);
    auto list = store().ListSessions(ctx_);
    ASSERT_FALSE(list);
    EXPECT_NE(list.error().message(), "");
  }
}

TEST_F(StoreContract, ChunksAreJoinedBySequenceAndADuplicateKeepsTheFirst) {
  // The explicit length is needed: built from the pointer alone, the string would end at the
  // leading NUL and be empty.
  const std::string binary("\0\xff\xfe\x1b[0m\n", 7);  // NUL, invalid UTF-8, escapes
  Append("sess-1", 2, "two ");
  Append("sess-1", 0, "zero ");
  Append("sess-1", 1'700'000'000'000'000'000LL, "revived");  // after a revival: Unix nanoseconds
  Append("sess-1", 1, binary);
  Append("sess-2", 0, "other session");
  // The same chunk written again is ignored without error.
  Append("sess-1", 2, "second copy ");

  // The order follows the sequence numbers, not the order of writing, and gaps between them do not
  // matter. The very large number sorts last, so it has to be kept as 64 bits.
  EXPECT_EQ(OutputOf("sess-1"), "zero " + binary + "two revived");
  EXPECT_EQ(OutputOf("sess-2"), "other session");
  // A session that has no chunks gives empty output, not an error, even when no such session
  // exists.
  EXPECT_EQ(OutputOf("sess-404"), "");

  RawDb raw(path_);
  // Five chunks were written for this session, two of them with number 2, so four rows remain.
  EXPECT_EQ(raw.Int("SELECT count(*) FROM session_output_chunks WHERE session_id='sess-1'"), 4);
  EXPECT_EQ(raw.Text("SELECT typeof(content) FROM session_output_chunks WHERE seq=1"), "blob");
}

TEST_F(StoreContract, EmptyChunkIsStoredAsEmptyBytes) {
  Append("sess-1", 0, "");
  Append("sess-1", 1, "x");
  EXPECT_EQ(OutputOf("sess-1"), "x");
  RawDb raw(path_);
  // The joined output would look the same had the chunk been stored as NULL or not at all, so the
  // type is checked in the table.
  EXPECT_EQ(raw.Text("SELECT typeof(content) FROM session_output_chunks WHERE seq=0"), "blob");
}

TEST_F(StoreContract, DeleteSessionRemovesOnlyThatSessionAndDeactivatesItsBindings) {
  const TimePoint t0 = At(2026, 3, 1, 9, 0, 0);
  Create(FullSession("sess-1", t0));
  Create(FullSession("sess-2", t0 + std::chrono::seconds(1)));
  Append("sess-1", 0, "gone");
  Append("sess-2", 0, "kept");
  Upsert(Binding("ou_a", "sess-1", t0));
  Upsert(Binding("ou_b", "sess-1", t0));
  // This binding belongs to the session that stays, and it is compared whole at the end, its
  // update time included.
  const LarkContactBinding other = Binding("ou_c", "sess-2", t0);
  Upsert(other);

  // The store stamps the time itself, so the test cannot know the exact value. It takes the clock
  // on both sides of the call and expects the stamp to lie between.
  const TimePoint before = Now();
  ASSERT_TRUE(store().DeleteSession(ctx_, "sess-1").ok());
  const TimePoint after = Now();

  EXPECT_FALSE(Has("sess-1"));
  EXPECT_TRUE(Has("sess-2"));
  EXPECT_EQ(OutputOf("sess-1"), "");
  EXPECT_EQ(OutputOf("sess-2"), "kept");
  for (const char* sender : {"ou_a", "ou_b"}) {
    SCOPED_TRACE(sender);
    LarkContactBinding b = GetBinding(sender);
    EXPECT_FALSE(b.Active);
    EXPECT_GE(b.UpdatedAt, before);
    EXPECT_LE(b.UpdatedAt, after);
    // Deactivating keeps the row: only the flag and the update time change, and the binding still
    // names the deleted session.
    EXPECT_EQ(b.CreatedAt, t0);
    EXPECT_EQ(b.SessionID, "sess-1");
  }
  EXPECT_EQ(Stored(GetBinding("ou_c")), Stored(other));

  // Deleting a session that does not exist succeeds and leaves the others alone.
  EXPECT_TRUE(store().DeleteSession(ctx_, "sess-404").ok());
  EXPECT_EQ(SessionIDs(), std::vector<std::string>{"sess-2"});
}

TEST_F(StoreContract, DeleteAllSessionsEmptiesSessionsAndChunksAndDeactivatesEveryBinding) {
  const TimePoint t0 = At(2026, 3, 1, 9, 0, 0);
  Create(FullSession("sess-1", t0));
  Create(FullSession("sess-2", t0));
  Append("sess-1", 0, "a");
  Append("sess-2", 0, "b");
  Upsert(Binding("ou_a", "sess-1", t0));
  // Deactivation must not depend on finding the session: a store that went through the stored
  // sessions would miss this binding.
  Upsert(Binding("ou_b", "sess-9", t0));  // bound to a session that is not stored
  ASSERT_TRUE(store().CreateQuickCommand(ctx_, {"qc-1", "n", "t", t0}).ok());

  const TimePoint before = Now();
  ASSERT_TRUE(store().DeleteAllSessions(ctx_).ok());
  const TimePoint after = Now();

  EXPECT_TRUE(SessionIDs().empty());
  EXPECT_EQ(OutputOf("sess-1"), "");
  EXPECT_EQ(OutputOf("sess-2"), "");
  for (const char* sender : {"ou_a", "ou_b"}) {
    SCOPED_TRACE(sender);
    LarkContactBinding b = GetBinding(sender);
    EXPECT_FALSE(b.Active);
    EXPECT_GE(b.UpdatedAt, before);
    EXPECT_LE(b.UpdatedAt, after);
  }
  // Quick commands belong to no session, so the one created above is still there.
  auto commands = store().ListQuickCommands(ctx_);
  ASSERT_TRUE(commands);
  EXPECT_EQ(commands->size(), 1u);
}

// A delete that fails at its last step must leave everything as it was, and
// the connection usable afterwards.
TEST_F(StoreContract, FailedDeleteChangesNothing) {
  const struct {
    const char* name;
    std::function<Error(session::Store&, const Context&)> run;
  } deletes[] = {
      {"DeleteSession",
       [](session::Store& s, const Context& c) { return s.DeleteSession(c, "sess-1"); }},
      {"DeleteAllSessions",
       [](session::Store& s, const Context& c) { return s.DeleteAllSessions(c); }},
  };
  const TimePoint t0 = At(2026, 3, 1, 9, 0, 0);
  Create(FullSession("sess-1", t0));
  Append("sess-1", 0, "still here");
  // The trigger below fires once for each row that is updated. Without a binding on sess-1 nothing
  // would be updated and both deletes would succeed.
  Upsert(Binding("ou_a", "sess-1", t0));
  {
    RawDb raw(path_);
    // Only updates of bindings are refused. Deleting the session and its chunks would still work
    // on its own, so finding both afterwards shows that the steps are undone together.
    raw.Exec(
        "CREATE TRIGGER refuse BEFORE UPDATE ON lark_contact_bindings "
        "BEGIN SELECT RAISE(ABORT, 'bindings are read-only'); END");
  }
  for (const auto& d : deletes) {
    SCOPED_TRACE(d.name);
    Error err = d.run(store(), ctx_);
    // The text raised by the trigger reaches the caller unchanged, which also proves that this
    // step was the one that failed.
    EXPECT_EQ(err.message(), "bindings are read-only");
    EXPECT_TRUE(Has("sess-1"));
    EXPECT_EQ(OutputOf("sess-1"), "still here");
    EXPECT_TRUE(GetBinding("ou_a").Active);
  }
  // Not left inside an open transaction: a later write is committed and survives.
  Create(FullSession("sess-2", t0));
  // The check goes through a new connection because the old one would see its own uncommitted
  // rows.
  Reopen();
  EXPECT_TRUE(Has("sess-1"));
  EXPECT_TRUE(Has("sess-2"));
}

TEST_F(StoreContract, QuickCommandsAreListedNewestFirstAndDeletedById) {
  // The creation times are close together on purpose: qc-3 is 500 nanoseconds newer than qc-1, and
  // qc-2 falls one nanosecond before March begins.
  const QuickCommand commands[] = {
      {"qc-1", "build", "make -j8", At(2026, 3, 1, 9, 0, 0)},
      {"qc-3", "test", "ctest\n", At(2026, 3, 1, 9, 0, 0, 500)},
      {"qc-2", "状态", "git status", At(2026, 2, 28, 23, 59, 59, 999'999'999)},
  };
  for (const auto& q : commands) ASSERT_TRUE(store().CreateQuickCommand(ctx_, q).ok());
  EXPECT_EQ(store().CreateQuickCommand(ctx_, commands[0]).message(),
            "UNIQUE constraint failed: quick_commands.id");

  auto list = store().ListQuickCommands(ctx_);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 3u);
  // Newest first gives qc-3, qc-1, qc-2, which are the entries 1, 0 and 2 of the array above.
  const QuickCommand* want[] = {&commands[1], &commands[0], &commands[2]};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*list)[i].ID, want[i]->ID);
    EXPECT_EQ((*list)[i].Name, want[i]->Name);
    EXPECT_EQ((*list)[i].Text, want[i]->Text);
    EXPECT_EQ((*list)[i].CreatedAt, want[i]->CreatedAt);
  }

  ASSERT_TRUE(store().DeleteQuickCommand(ctx_, "qc-3").ok());
  // An unknown id is no error, and the list below shows that it removed nothing.
  EXPECT_TRUE(store().DeleteQuickCommand(ctx_, "qc-404").ok());
  list = store().ListQuickCommands(ctx_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, "qc-1");
  EXPECT_EQ((*list)[1].ID, "qc-2");
}

TEST_F(StoreContract, BindingUpsertReplacesEverythingButCreation) {
  const LarkContactBinding first = Binding("ou_1", "sess-1", At(2026, 3, 1, 9, 0, 0));
  Upsert(first);
  EXPECT_EQ(Stored(GetBinding("ou_1")), Stored(first));

  // Apart from the sender, which is the key, every field differs from the first binding, so one
  // that the upsert forgot would keep its old value and show.
  LarkContactBinding second;
  second.SenderOpenID = "ou_1";
  second.DisplayName = "new name";
  second.ChatID = "oc_other";
  second.SessionID = "sess-2";
  second.Active = false;
  second.CreatedAt = At(2026, 4, 1, 0, 0, 0);
  second.UpdatedAt = At(2026, 4, 1, 0, 0, 1);
  Upsert(second);

  LarkContactBinding want = second;
  want.CreatedAt = first.CreatedAt;
  EXPECT_EQ(Stored(GetBinding("ou_1")), Stored(want));
  RawDb raw(path_);
  // The second write has to replace the row, not add another for the same sender.
  EXPECT_EQ(raw.Int("SELECT count(*) FROM lark_contact_bindings"), 1);
}

TEST_F(StoreContract, DeactivateBindingStampsNowAndUnknownSendersAreNoError) {
  Upsert(Binding("ou_1", "sess-1", At(2026, 3, 1, 9, 0, 0)));
  // Both senders are bound to the same session. If the store deactivated by session instead of by
  // sender, this one would change too.
  const LarkContactBinding other = Binding("ou_2", "sess-1", At(2026, 3, 1, 9, 0, 0));
  Upsert(other);

  const TimePoint before = Now();
  ASSERT_TRUE(store().DeactivateLarkContactBinding(ctx_, "ou_1").ok());
  const TimePoint after = Now();
  LarkContactBinding b = GetBinding("ou_1");
  EXPECT_FALSE(b.Active);
  EXPECT_GE(b.UpdatedAt, before);
  EXPECT_LE(b.UpdatedAt, after);
  EXPECT_EQ(Stored(GetBinding("ou_2")), Stored(other));

  EXPECT_TRUE(store().DeactivateLarkContactBinding(ctx_, "ou_404").ok());
  auto missing = store().GetLarkContactBinding(ctx_, "ou_404");
  ASSERT_TRUE(missing) << missing.error().message();
  // Deactivating an unknown sender must not create a row for it.
  EXPECT_FALSE(missing->found);
}

TEST_F(StoreContract, CloseAndReopenKeepsEverything) {
  // The single nanosecond would be lost if the file kept times less exactly.
  const TimePoint t0 = At(2026, 3, 1, 9, 5, 7, 1);
  const Session s1 = FullSession("sess-1", t0);
  const Session s2 = FullSession("sess-2", t0 + std::chrono::hours(1));
  Create(s1);
  Create(s2);
  Append("sess-1", 0, "hello ");
  Append("sess-1", 1, "world");
  ASSERT_TRUE(store().CreateQuickCommand(ctx_, {"qc-1", "n", "t", t0}).ok());
  const LarkContactBinding b = Binding("ou_1", "sess-1", t0);
  Upsert(b);

  Reopen();

  auto list = store().ListSessions(ctx_);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  // sess-2 was created an hour later, so it comes first in the list, though it was inserted
  // second.
  EXPECT_EQ(Stored((*list)[0]), Stored(s2));
  EXPECT_EQ(Stored((*list)[1]), Stored(s1));
  EXPECT_EQ(OutputOf("sess-1"), "hello world");
  auto commands = store().ListQuickCommands(ctx_);
  ASSERT_TRUE(commands);
  ASSERT_EQ(commands->size(), 1u);
  EXPECT_EQ((*commands)[0].CreatedAt, t0);
  EXPECT_EQ(Stored(GetBinding("ou_1")), Stored(b));
}

// Each operation, for the tests that run all of them.
struct Operation {
  const char* name;
  // Queries are reduced to their error, so that reads and writes can be run and judged in the same
  // way.
  std::function<Error(session::Store&, const Context&)> run;
};

// The ids are chosen so that an operation that did run would leave a trace: sess-1, qc-1 and ou_1
// are what the cancellation test stores beforehand, while sess-9 and qc-9 would be new.
std::vector<Operation> AllOperations() {
  const TimePoint t = At(2026, 3, 1, 9, 0, 0);
  return {
      {"AppendOutput",
       [](session::Store& s, const Context& c) { return s.AppendOutput(c, "sess-1", 7, "x"); }},
      {"CreateQuickCommand",
       [t](session::Store& s, const Context& c) {
         return s.CreateQuickCommand(c, {"qc-9", "n", "t", t});
       }},
      {"CreateSession",
       [t](session::Store& s, const Context& c) {
         return s.CreateSession(c, FullSession("sess-9", t));
       }},
      {"DeactivateLarkContactBinding",
       [](session::Store& s, const Context& c) {
         return s.DeactivateLarkContactBinding(c, "ou_1");
       }},
      {"DeleteAllSessions",
       [](session::Store& s, const Context& c) { return s.DeleteAllSessions(c); }},
      {"DeleteQuickCommand",
       [](session::Store& s, const Context& c) { return s.DeleteQuickCommand(c, "qc-1"); }},
      {"DeleteSession",
       [](session::Store& s, const Context& c) { return s.DeleteSession(c, "sess-1"); }},
      {"GetLarkContactBinding",
       [](session::Store& s, const Context& c) {
         return s.GetLarkContactBinding(c, "ou_1").error();
       }},
      {"GetSession",
       [](session::Store& s, const Context& c) { return s.GetSession(c, "sess-1").error(); }},
      {"ListQuickCommands",
       [](session::Store& s, const Context& c) { return s.ListQuickCommands(c).error(); }},
      {"ListSessions",
       [](session::Store& s, const Context& c) { return s.ListSessions(c).error(); }},
      {"Output", [](session::Store& s, const Context& c) { return s.Output(c, "sess-1").error(); }},
      {"UpdateSession",
       [t](session::Store& s, const Context& c) {
         // The new name makes an update that slipped through visible in the comparison of the
         // stored record.
         Session changed = FullSession("sess-1", t);
         changed.Name = "changed";
         return s.UpdateSession(c, changed);
       }},
      {"UpsertLarkContactBinding",
       [t](session::Store& s, const Context& c) {
         return s.UpsertLarkContactBinding(c, Binding("ou_1", "sess-9", t));
       }},
  };
}

TEST_F(StoreContract, CancelledContextRunsNothing) {
  const TimePoint t0 = At(2026, 3, 1, 9, 0, 0);
  Create(FullSession("sess-1", t0));
  Append("sess-1", 0, "kept");
  ASSERT_TRUE(store().CreateQuickCommand(ctx_, {"qc-1", "n", "t", t0}).ok());
  const LarkContactBinding b = Binding("ou_1", "sess-1", t0);
  Upsert(b);

  // Only the derived context is cancelled. ctx_ stays usable and serves for the checks after the
  // loop.
  auto [cancelled, cancel] = Context::WithCancel(ctx_);
  cancel();
  for (const auto& op : AllOperations()) {
    SCOPED_TRACE(op.name);
    Error err = op.run(store(), cancelled);
    // The error must be recognisable as the context's own, not some failure of the database.
    EXPECT_TRUE(err.Is(Context::ErrCanceled())) << err.message();
  }

  // An error alone would not prove that nothing ran, so each kind of stored data is compared with
  // what was written before.
  EXPECT_EQ(SessionIDs(), std::vector<std::string>{"sess-1"});
  EXPECT_EQ(Stored(Get("sess-1")), Stored(FullSession("sess-1", t0)));
  EXPECT_EQ(OutputOf("sess-1"), "kept");
  auto commands = store().ListQuickCommands(ctx_);
  ASSERT_TRUE(commands);
  EXPECT_EQ(commands->size(), 1u);
  EXPECT_EQ(Stored(GetBinding("ou_1")), Stored(b));
}

TEST_F(StoreContract, ClosedStoreRefusesEveryOperation) {
  ASSERT_TRUE(sqlite_->Close().ok());
  EXPECT_TRUE(sqlite_->Close().ok());  // a second close is harmless
  for (const auto& op : AllOperations()) {
    SCOPED_TRACE(op.name);
    EXPECT_TRUE(op.run(store(), ctx_).Is(SQLite::ErrClosed()));
  }
  // Backup is not part of the list above, which works on the interface, so it is checked on its
  // own.
  EXPECT_TRUE(sqlite_->Backup(ctx_, dir_.File("copy.db")).Is(SQLite::ErrClosed()));
}

// Output readers, request handlers and timers share one store.
TEST_F(StoreContract, ConcurrentWritersAllLand) {
  constexpr int kThreads = 4;
  constexpr int kChunks = 200;
  Session s = FullSession("sess-1", At(2026, 3, 1, 9, 0, 0));
  Create(s);
  std::vector<std::thread> threads;
  // The vector gets its full size before the threads start and is not resized later. Each thread
  // writes only its own element, so no lock is needed.
  std::vector<Error> errors(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value, since the loop changes t while the threads run. The
    // rest may be captured by reference because all threads are joined before the test ends.
    threads.emplace_back([&, t] {
      // Each thread changes its own copy of the record, so only the store is shared.
      Session mine = s;
      for (int i = 0; i < kChunks && errors[t].ok(); ++i) {
        // Each thread has its own range of numbers: thread 0 writes 0 to 199, thread 3 writes 600
        // to 799. An overlap would be dropped silently as a duplicate and make the output too
        // short.
        errors[t] = store().AppendOutput(ctx_, "sess-1", int64_t{t} * kChunks + i, "0123456789");
        if (errors[t].ok()) {
          mine.HistorySize = i;
          errors[t] = store().UpdateSession(ctx_, mine);
        }
        if (errors[t].ok()) errors[t] = store().ListSessions(ctx_).error();
      }
    });
  }
  // The errors may be read only after the join, when no thread writes them any more.
  for (auto& th : threads) th.join();
  for (const auto& err : errors) EXPECT_TRUE(err.ok()) << err.message();
  // Four threads with 200 chunks of 10 bytes make 8000 bytes.
  EXPECT_EQ(OutputOf("sess-1").size(), size_t{kThreads} * kChunks * 10);
  // Whichever thread writes last, its last update carries 199, so the result does not depend on
  // how the threads interleave.
  EXPECT_EQ(Get("sess-1").HistorySize, kChunks - 1);
}

}  // namespace
}  // namespace kivo::store
