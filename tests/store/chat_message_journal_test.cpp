// The bot's handled chat messages in its database: repeats are known for ten
// minutes, inputs handed to a session stay until typed, across a reopening,
// and nothing handled stays for ever.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/context.h"
#include "store/sqlite_store.h"
#include "store_test_support.h"

namespace kivo::store {
namespace {

using session::JournaledChatMessage;
using testing::At;
using testing::RawDb;
using testing::TempDir;

// Gives a test its own database file in a temporary directory. dir_ has to be declared before
// path_, which is built from it, and before store_, so that the store is destroyed first and the
// directory last.
class ChatJournal : public ::testing::Test {
 protected:
  void SetUp() override { Reopen(); }

  // Serves both the first opening, when store_ is still null, and later ones. The explicit Close
  // matters: the old object is destroyed only by the assignment below, after the second Open on
  // the same path has run.
  void Reopen() {
    if (store_) {
      ASSERT_TRUE(store_->Close().ok());
    }
    auto opened = SQLite::Open(path_);
    ASSERT_TRUE(opened) << opened.error().message();
    store_ = std::move(*opened);
  }

  // A failed lookup comes back as false, the same as an unknown message, but the EXPECT has by
  // then recorded it, so a test that expects false cannot pass on an error.
  bool Handled(const std::string& id, TimePoint now) {
    auto got = store_->HandledRecently(ctx_, id, now);
    EXPECT_TRUE(got) << got.error().message();
    return got && *got;
  }

  // Each waiting message as "id@session:input,input".
  std::vector<std::string> Waiting() {
    auto got = store_->WaitingInputs(ctx_);
    EXPECT_TRUE(got) << got.error().message();
    std::vector<std::string> out;
    if (!got) return out;
    for (const auto& m : *got) {
      std::string line = m.MessageID + "@" + m.SessionID + ":";
      for (size_t i = 0; i < m.Waiting.size(); ++i) line += (i ? "," : "") + m.Waiting[i];
      out.push_back(line);
    }
    return out;
  }

  void Accept(const std::string& id, const std::string& sid, std::vector<std::string> inputs, TimePoint at) {
    Error err = store_->AcceptInputs(ctx_, JournaledChatMessage{id, sid, "{\"chat_id\":\"oc_1\"}", std::move(inputs), at});
    ASSERT_TRUE(err.ok()) << err.message();
  }

  TempDir dir_;
  std::string path_ = dir_.File("kivo.db");
  Context ctx_ = Context::Background();
  std::unique_ptr<SQLite> store_;
  const TimePoint t0_ = At(2026, 3, 1, 9, 0, 0);
};

TEST_F(ChatJournal, AHandledMessageIsARepeatForTenMinutesAndThenForgotten) {
  // The quote and the statement after it would end a string literal if the id were pasted into
  // SQL. The last check of this test relies on that.
  const std::string id = "om_'; DROP TABLE sessions; --";
  ASSERT_TRUE(store_->MarkHandled(ctx_, id, t0_).ok());
  Reopen();
  // The window includes its end: at 600 seconds the message is still a repeat, at 601 it is not.
  const struct {
    std::chrono::seconds after;
    bool repeat;
  } cases[] = {{std::chrono::seconds(0), true},
               {std::chrono::seconds(599), true},
               {std::chrono::seconds(600), true},
               {std::chrono::seconds(601), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.after.count());
    EXPECT_EQ(Handled(id, t0_ + c.after), c.repeat);
  }
  EXPECT_FALSE(Handled("om_never", t0_));

  // The next message handled after the window takes the old one's row away.
  ASSERT_TRUE(store_->MarkHandled(ctx_, "om_next", t0_ + std::chrono::seconds(601)).ok());
  RawDb raw(path_);
  // group_concat joins all ids in the table, so an old row left behind would show up beside
  // om_next.
  EXPECT_EQ(raw.Text("SELECT group_concat(message_id) FROM lark_chat_messages"), "om_next");
  // The id was only ever a value: the sessions table is still there.
  EXPECT_EQ(raw.Int("SELECT count(*) FROM sessions"), 0);
}

TEST_F(ChatJournal, AcceptedInputsWaitAcrossAReopeningUntilEachIsTyped) {
  // "first" is queued twice on purpose, so that the steps below can tell removing one occurrence
  // from removing all equal texts.
  Accept("om_1", "sess-1", {"first", "second", "first"}, t0_);
  Accept("om_2", "sess-2", {"other"}, t0_ + std::chrono::seconds(1));
  // The end of the message's handling keeps what it handed over.
  ASSERT_TRUE(store_->MarkHandled(ctx_, "om_1", t0_ + std::chrono::seconds(2)).ok());
  Reopen();
  EXPECT_EQ(Waiting(), (std::vector<std::string>{"om_1@sess-1:first,second,first", "om_2@sess-2:other"}));
  auto got = store_->WaitingInputs(ctx_);
  ASSERT_TRUE(got && !got->empty());
  EXPECT_EQ(got->front().RouteContext, "{\"chat_id\":\"oc_1\"}");
  EXPECT_EQ(got->front().ReceivedAt, t0_);

  // The steps build on each other. Typing "first" turns first,second,first into second,first, and
  // the last step leaves second. A text that is not queued or an unknown message changes nothing
  // and is no error.
  const struct {
    const char* message;
    const char* text;
    std::vector<std::string> after;
  } steps[] = {
      {"om_1", "first", {"om_1@sess-1:second,first", "om_2@sess-2:other"}},
      {"om_1", "not queued", {"om_1@sess-1:second,first", "om_2@sess-2:other"}},
      {"om_unknown", "first", {"om_1@sess-1:second,first", "om_2@sess-2:other"}},
      {"om_1", "first", {"om_1@sess-1:second", "om_2@sess-2:other"}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.message) + " " + s.text);
    ASSERT_TRUE(store_->InputDone(ctx_, s.message, s.text).ok());
    EXPECT_EQ(Waiting(), s.after);
  }

  // Waiting inputs outlast the window, and their message stays a repeat.
  const TimePoint late = t0_ + std::chrono::hours(2);
  // Marking a message clears out expired rows, as the test above shows. om_1 is two hours old here
  // and must survive that, because its input "second" still waits.
  ASSERT_TRUE(store_->MarkHandled(ctx_, "om_3", late).ok());
  EXPECT_TRUE(Handled("om_1", late));
  EXPECT_EQ(Waiting().size(), 2u);

  // A deleted session's inputs wait no more; the last typed input ends the other's.
  ASSERT_TRUE(store_->DropSessionInputs(ctx_, "sess-2").ok());
  ASSERT_TRUE(store_->InputDone(ctx_, "om_1", "second").ok());
  EXPECT_TRUE(Waiting().empty());
  // With nothing left waiting, om_1 and om_2 are ordinary expired rows, and this call removes
  // them. om_3 is one second old and stays.
  ASSERT_TRUE(store_->MarkHandled(ctx_, "om_4", late + std::chrono::seconds(1)).ok());
  RawDb raw(path_);
  EXPECT_EQ(raw.Text("SELECT group_concat(message_id) FROM (SELECT message_id FROM lark_chat_messages ORDER BY 1)"),
            "om_3,om_4");
}

TEST_F(ChatJournal, AnOlderFileGainsTheTableAndKeepsItsSessions) {
  store_.reset();
  TempDir other;
  const std::string old = other.File("old.db");
  {
    RawDb raw(old);
    // This sessions table has only six columns and there is no journal table beside it. Open has
    // to supply what is lacking, or the calls below fail.
    raw.Exec(
        "CREATE TABLE sessions (id TEXT PRIMARY KEY, name TEXT NOT NULL, status TEXT NOT NULL, "
        "created_at TIMESTAMP NOT NULL, updated_at TIMESTAMP NOT NULL, exit_code INTEGER);"
        "INSERT INTO sessions VALUES ('sess-7', 'old one', 'exited', "
        "'2025-12-31 23:59:59.5 +0000 UTC', '2026-01-01 00:00:00 +0000 UTC', 0);");
  }
  auto opened = SQLite::Open(old);
  ASSERT_TRUE(opened) << opened.error().message();
  auto& store = *opened;
  EXPECT_FALSE(*store->HandledRecently(ctx_, "om_1", t0_));
  ASSERT_TRUE(store->AcceptInputs(ctx_, JournaledChatMessage{"om_1", "sess-7", "", {"typed later"}, t0_}).ok());
  auto waiting = store->WaitingInputs(ctx_);
  ASSERT_TRUE(waiting);
  ASSERT_EQ(waiting->size(), 1u);
  EXPECT_EQ(waiting->front().Waiting, std::vector<std::string>{"typed later"});
  // Reading the old row through the full record shows that columns it was never given values for
  // do not make it unreadable.
  auto s = store->GetSession(ctx_, "sess-7");
  ASSERT_TRUE(s && s->found);
  EXPECT_EQ(s->value.Name, "old one");
}

}  // namespace
}  // namespace kivo::store
