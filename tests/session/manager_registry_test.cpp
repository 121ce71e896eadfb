// Session registry, lookups, deletion, chat bindings and retirement.

#include <gtest/gtest.h>

#include "agent_start_support.h"
#include "manager_test_support.h"

namespace kivo::session {
namespace {

using namespace std::chrono_literals;
using testing::AgentEnv;
using testing::Eventually;
using testing::FakeBehaviour;
using testing::FakeRenderer;
using testing::Gate;
using testing::ManagerEnv;
using testing::Marker;
using testing::MarkerCommand;
using testing::Viewer;

// Builds on NewSessionRecord, so callers change only the fields their case needs; with Status and
// Live left alone the record counts as active. A larger ageSeconds means an older session: 20
// sorts behind 10 in a newest-first list.
Session Stored(const std::string& id, const std::string& chat, int ageSeconds) {
  Session s = NewSessionRecord();
  s.ID = id;
  s.Name = id;
  // Both times share one value, so an order by creation and an order by last update agree for
  // stored records.
  s.CreatedAt = s.UpdatedAt = Now() - std::chrono::seconds(ageSeconds);
  // Well formed as a recovery token: the folder deletion test expects a folder of this name to be
  // removed. Records made here share it, so two of them under one recovery base would share a
  // folder.
  s.RecoveryKey = "0123456789abcdef0123456789abcdef";
  s.LastCWD = "/tmp";
  s.LarkChatID = chat;
  return s;
}

// A failed ASSERT returns from this helper only, so the calling test carries on after the failure
// is reported.
void Put(ManagerEnv& env, const Session& s) { ASSERT_FALSE(env.store->CreateSession(Context::Background(), s)); }

// Keeps the calls as "chat->session" strings in arrival order, so a test compares content, order
// and count in one vector comparison.
class ChatLog final : public MessageRegistry {
 public:
  void RememberChat(const std::string& chat, const std::string& session) override {
    std::lock_guard<std::mutex> lk(mu_);
    calls_.push_back(chat + "->" + session);
  }
  // Returns a copy made under the lock, so the caller can compare it while further calls arrive.
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lk(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// Stands in for a configured notifier: Available() is what turns on NotificationsAvailable in the
// listing, and a notification sent through it succeeds with an empty result.
class AvailableNotifier final : public WaitingNotifier {
 public:
  bool Available() const override { return true; }
  Result<WaitingNotificationResult> NotifyWaiting(const WaitingNotification&) override {
    return WaitingNotificationResult{};
  }
};

TEST(ManagerRegistry, ListsActiveSessionsNewestFirstWithAgentNamesAndNotifications) {
  ManagerEnv env;
  Session older = Stored("sess-1", "", 20);
  // Matches the id of the option set below, which is how the listing gets the name "Codex"; sess-2
  // has no agent and keeps an empty name.
  older.LastAgentID = "codex";
  Put(env, older);
  Put(env, Stored("sess-2", "", 10));
  Session ended = Stored("sess-3", "", 5);
  ended.Status = SessionStatus::kExited;
  ended.Live = false;
  Put(env, ended);
  Session notLive = Stored("sess-4", "", 4);
  // Status stays as NewSessionRecord set it, so this record shows that a false Live is enough to
  // keep a session out, while sess-3 fails on both fields.
  notLive.Live = false;
  Put(env, notLive);
  env.Make({.Notifier = std::make_shared<AvailableNotifier>()});
  env.manager->SetAvailableAgentOptions({{"codex", "Codex", "codex", "codex"}});

  auto listed = env.manager->ListSessions(Context::Background());
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].ID, "sess-2");
  EXPECT_EQ((*listed)[1].ID, "sess-1");
  EXPECT_EQ((*listed)[1].AgentName, "Codex");
  EXPECT_EQ((*listed)[0].AgentName, "");
  for (const auto& s : *listed) EXPECT_TRUE(s.NotificationsAvailable);

  // Single lookups apply the same filter as the list: sess-3 and sess-4 are in the store and still
  // count as not found, just like the unknown sess-9.
  EXPECT_TRUE(env.manager->GetSession(Context::Background(), "sess-1")->found);
  EXPECT_FALSE(env.manager->GetSession(Context::Background(), "sess-3")->found) << "ended";
  EXPECT_FALSE(env.manager->GetSession(Context::Background(), "sess-4")->found) << "not live";
  EXPECT_FALSE(env.manager->GetSession(Context::Background(), "sess-9")->found);
}

TEST(ManagerRegistry, WithoutAStoreTheLiveSessionsAreTheList) {
  ManagerEnv env;
  // A manager of its own rather than env.manager, hence the explicit Shutdown at the end, which
  // must follow the last lookup.
  auto m = NewManager(nullptr, env.launcher);
  // Ten of them: "sess-10" sorts before "sess-2" by name, not by creation.
  for (int i = 1; i <= 10; ++i) {
    auto made = m->CreateSession(Context::Background(), "s" + std::to_string(i));
    ASSERT_FALSE(made.err) << made.err.message();
  }
  auto listed = m->ListSessions(Context::Background());
  ASSERT_TRUE(listed.ok());
  std::vector<std::string> ids;
  for (const auto& s : *listed) ids.push_back(s.ID);
  // A plain string order, even reversed, would put "sess-10" next to "sess-1" at the far end; here
  // it must come first.
  EXPECT_EQ(ids, (std::vector<std::string>{"sess-10", "sess-9", "sess-8", "sess-7", "sess-6", "sess-5", "sess-4",
                                           "sess-3", "sess-2", "sess-1"}))
      << "newest creation first";
  EXPECT_TRUE(m->GetSession(Context::Background(), "sess-1")->found);
  EXPECT_TRUE(m->Output(Context::Background(), "sess-1")->found);
  EXPECT_FALSE(m->Output(Context::Background(), "sess-11")->found);
  m->Shutdown();
}

// The store writer commits a while after a change (here long after): a
// listing read meanwhile shows the live session as it is, not as the store
// last had it.
constexpr auto kSlowCommits = 500ms;
// Far longer than a test runs, so no quiet period puts a running session back to waiting between a
// step and its check.
constexpr auto kNeverWaiting = std::chrono::minutes(10);

// Goes through the manager's listing, the path under test. If the id is absent it reports a
// non-fatal failure and returns an empty Session, so the caller's own comparisons still run and
// may fail as well.
Session Listed(Manager& m, const std::string& id) {
  auto listed = m.ListSessions(Context::Background());
  EXPECT_TRUE(listed.ok()) << listed.error().message();
  if (listed.ok()) {
    for (const auto& s : *listed) {
      if (s.ID == id) return s;
    }
  }
  ADD_FAILURE() << id << " is not listed";
  return Session{};
}

// Reads the store directly, past the manager, to see what has been committed. A failed read or an
// unknown id gives kFailed, which differs from the kWaiting the callers poll for, so they simply
// keep polling.
SessionStatus StoredStatus(Store& store, const std::string& id) {
  auto got = store.GetSession(Context::Background(), id);
  return got.ok() && got->found ? got->value.Status : SessionStatus::kFailed;
}

// The session was waiting (in memory and in the store) and is running now.
void ExpectListedRunning(Manager& m, const Session& waited, const Session& now) {
  ASSERT_EQ(waited.Status, SessionStatus::kWaiting);
  ASSERT_EQ(now.Status, SessionStatus::kRunning);
  // The times must differ for the last check to mean anything. If waited is at 100 and now at 105,
  // a stale listing at 100 fails the comparison with 105; were both 100, the stale record would
  // pass it.
  ASSERT_GT(UnixNano(now.UpdatedAt), UnixNano(waited.UpdatedAt));
  Session listed = Listed(m, now.ID);
  EXPECT_EQ(listed.Status, SessionStatus::kRunning);
  // Later output may have changed it again since, never back.
  EXPECT_GE(UnixNano(listed.UpdatedAt), UnixNano(now.UpdatedAt));
}

// Covers two ways a waiting agent becomes running, typed input and then its answer. The listing
// must follow both while the store still lags behind by the gather delay.
TEST(ManagerRegistry, ALineTypedIntoAWaitingAgentIsListedAtOnce) {
  AgentEnv env;
  env.agents.Write("codex", FakeBehaviour::Obeys);
  auto m = env.Make({.FastWaiting = kNeverWaiting, .ConservativeWaiting = kNeverWaiting,
                     .StoreGatherDelay = kSlowCommits});
  m->SetAgentConfig(AgentConfig{"codex", "", "codex", ""}, {});
  auto created = m->CreateSession(Context::Background(), "agent");
  ASSERT_TRUE(created.found) << created.err.message();
  auto rt = m->GetRuntime(created.session.ID);
  ASSERT_TRUE(rt);
  FakeRenderer renderer(rt);
  // The composer shows: the agent waits for its first prompt.
  ASSERT_TRUE(Eventually([&] {
    // Waiting for memory alone is not enough: the store must hold kWaiting too, so that a listing
    // taken from the store would show the old status and fail the test.
    return rt->Snapshot().Status == SessionStatus::kWaiting &&
           StoredStatus(*env.store, rt->ID()) == SessionStatus::kWaiting;
  }));
  // Taken before any input, as the baseline that both later checks compare their time against.
  const Session waited = rt->Snapshot();
  EXPECT_EQ(Listed(*m, rt->ID()).Status, SessionStatus::kWaiting);

  // The snapshot right after this call is expected to be running already, without polling, so
  // WriteInput has to change the status before it returns.
  ASSERT_FALSE(rt->WriteInput("hello\r"));
  ExpectListedRunning(*m, waited, rt->Snapshot());
  // And once the agent's first line of its answer shows.
  ASSERT_TRUE(renderer.WaitOutput("codex got: hello"));
  ExpectListedRunning(*m, waited, rt->Snapshot());
}

// Here output alone wakes the session: the shell sits at its prompt while a background job waits
// for a file, and no input is written between the waiting snapshot and the running one.
TEST(ManagerRegistry, OutputThatWakesAWaitingShellIsListedAtOnce) {
  ManagerEnv env;
  // Short waiting delays bring the shell to kWaiting quickly; they are raised once that state is
  // reached. The slow commits keep the store behind during the checks.
  env.Make({.FastWaiting = 20ms, .ConservativeWaiting = 20ms, .StoreGatherDelay = kSlowCommits});
  auto created = env.manager->CreateSession(Context::Background(), "shell");
  ASSERT_FALSE(created.err) << created.err.message();
  auto rt = env.manager->GetRuntime(created.session.ID);
  Viewer viewer(rt->Subscribe(false));
  const std::string flag = env.root() + "/go";
  // A job that prints only once the test lets it.
  ASSERT_FALSE(rt->WriteInput("(while [ ! -f '" + flag + "' ]; do sleep 0.01; done; echo later-$((2+3))) &\r"));
  // The prompt at the end of the text shows that the shell has taken the job line and is idle
  // again. Memory and store must both say waiting before the baseline is taken.
  ASSERT_TRUE(Eventually([&] {
    return viewer.Text().ends_with("$ ") && rt->Snapshot().Status == SessionStatus::kWaiting &&
           StoredStatus(*env.store, rt->ID()) == SessionStatus::kWaiting;
  }));
  // From here the session stays running once output woke it.
  env.manager->SetWaitingTransitionDelays(kNeverWaiting, kNeverWaiting);
  const Session waited = rt->Snapshot();

  // The temporary stream creates the file and closes it at the end of the statement; the job's
  // loop finds it on its next round and prints.
  std::ofstream(flag) << "";
  ASSERT_TRUE(Eventually([&] { return rt->Snapshot().Status == SessionStatus::kRunning; }));
  ExpectListedRunning(*env.manager, waited, rt->Snapshot());
  // The echoed command line holds "later-$((2+3))", and only the shell's evaluated output holds
  // "later-5", so this cannot match the echo.
  ASSERT_TRUE(viewer.WaitText("later-5"));
  ExpectListedRunning(*env.manager, waited, rt->Snapshot());
}

TEST(ManagerRegistry, AnExitedSessionLeavesTheListButKeepsItsOutput) {
  ManagerEnv env;
  env.Make();
  auto created = env.manager->CreateSession(Context::Background(), "brief");
  const std::string id = created.session.ID;
  auto rt = env.manager->GetRuntime(id);
  Viewer viewer(rt->Subscribe(false));
  ASSERT_FALSE(rt->WriteInput(MarkerCommand("last", 6, 1) + "exit\r"));
  // The exit is asynchronous to WriteInput, so the list is read only after the end has been
  // reported.
  ASSERT_TRUE(env.ended.WaitFor(id));
  auto listed = env.manager->ListSessions(Context::Background());
  ASSERT_TRUE(listed.ok());
  EXPECT_TRUE(listed->empty());
  EXPECT_FALSE(env.manager->GetSession(Context::Background(), id)->found);
  // Output is looked up by a wider rule than GetSession: the same id is not found there, yet its
  // text can still be read after the exit.
  auto out = env.manager->Output(Context::Background(), id);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_TRUE(out->found);
  EXPECT_NE(out->value.find(Marker("last", 6, 1)), std::string::npos);
}

TEST(ManagerRegistry, DeletionRemovesTheRecordChunksAndBindings) {
  ManagerEnv env;
  env.Make();
  auto created = env.manager->CreateSession(Context::Background(), "gone");
  const std::string id = created.session.ID;
  ASSERT_FALSE(env.manager->UpsertLarkContactBinding(
      Context::Background(), LarkContactBinding{"ou_1", "Ann", "oc_1", id, true, Now(), Now()}));
  ASSERT_FALSE(env.manager->DeleteSession(Context::Background(), id));
  // Deletion can be repeated: an id that does not exist counts as already deleted.
  ASSERT_FALSE(env.manager->DeleteSession(Context::Background(), "sess-404")) << "unknown id: no error";
  EXPECT_EQ(env.manager->GetRuntime(id), nullptr);
  EXPECT_FALSE(env.manager->Output(Context::Background(), id)->found);
  // The padded id shows that the lookup trims its argument; the binding was stored under "ou_1".
  auto binding = env.manager->GetLarkContactBinding(Context::Background(), "  ou_1 ");
  ASSERT_TRUE(binding.ok());
  ASSERT_TRUE(binding->found);
  // The contact's binding outlives the session it pointed to, but is switched off, so it is found
  // with Active false.
  EXPECT_FALSE(binding->value.Active);
  // Deleting a live session ends its shell, and that end is reported exactly once.
  EXPECT_EQ(env.ended.Count(id), 1);
}

// A deleted session's recovery folder (with the private agent home and the
// token in its files) goes with it, also when its shell had already ended; a
// token of another form never names a folder to remove.
TEST(ManagerRegistry, DeletionRemovesTheRecoveryFolderNamedByAWellFormedToken) {
  struct Case {
    const char* name;
    // Runs against a manager that is already made, and leaves behind a session in the state that
    // the case's name describes.
    std::function<std::string(ManagerEnv&)> prepare;  // the session's id
    bool removed;
  };
  // Takes the token from the stored record, since a live session's token is chosen by the manager.
  // It must be called before the deletion, which removes that record.
  auto folderOf = [](ManagerEnv& env, const std::string& id) {
    auto got = env.store->GetSession(Context::Background(), id);
    EXPECT_TRUE(got.ok() && got->found) << id;
    return env.root() + "/sessions/" + (got.ok() && got->found ? got->value.RecoveryKey : "");
  };
  const std::vector<Case> cases = {
      {"a live session",
       [](ManagerEnv& env) { return env.manager->CreateSession(Context::Background(), "live").session.ID; },
       true},
      {"a session whose shell has exited",
       [](ManagerEnv& env) {
         auto created = env.manager->CreateSession(Context::Background(), "ended");
         EXPECT_FALSE(env.manager->GetRuntime(created.session.ID)->WriteInput("exit\r"));
         EXPECT_TRUE(env.ended.WaitFor(created.session.ID));
         return created.session.ID;
       },
       true},
      {"a stored session kept from before a restart",
       [](ManagerEnv& env) {
         // No runtime exists for this session, so deletion has to learn the folder's name from the
         // store.
         Put(env, Stored("sess-7", "", 1));
         return std::string("sess-7");
       },
       true},
      {"a stored session whose token is no token",
       [](ManagerEnv& env) {
         Session s = Stored("sess-8", "", 1);
         // Joined to the base this resolves to "outside" next to "sessions", a folder the test
         // really creates. Using the token unchecked would delete outside the recovery base.
         s.RecoveryKey = "../outside";
         Put(env, s);
         return std::string("sess-8");
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh environment for each case keeps folders and ids of one case from affecting the next.
    ManagerEnv env;
    env.Make({.RecoveryBaseDir = env.root() + "/sessions"});
    const std::string id = c.prepare(env);
    const std::string folder = folderOf(env, id);
    std::filesystem::create_directories(folder + "/claude_home");
    // A file inside a subfolder means that removing an empty directory would not do; the whole
    // tree has to go.
    std::ofstream(folder + "/claude_home/settings.json") << "{}";
    // A neighbour's folder stays.
    std::filesystem::create_directories(env.root() + "/sessions/ffffffffffffffffffffffffffffffff");

    ASSERT_FALSE(env.manager->DeleteSession(Context::Background(), id));
    EXPECT_EQ(std::filesystem::exists(folder), !c.removed);
    EXPECT_TRUE(std::filesystem::exists(env.root() + "/sessions/ffffffffffffffffffffffffffffffff"));
  }
}

// A chat message that reaches a session while it is being deleted must not
// bring it back, whichever side gets to the store first.
TEST(ManagerRegistry, ARevivalDuringADeletionDoesNotBringTheSessionBack) {
  {
    // First order: the deletion is held inside the store call while a revival arrives.
    ManagerEnv env;
    Put(env, Stored("sess-1", "oc_x", 1));
    env.Make();
    Gate inDelete;
    env.store->onDeleteSession = [&](const std::string&) { inDelete.Pass(); };
    std::thread deleter([&] { EXPECT_FALSE(env.manager->DeleteSession(Context::Background(), "sess-1")); });
    ASSERT_TRUE(inDelete.WaitArrived());
    // Runs on the test's own thread while the deleter is parked, and the gate opens only
    // afterwards. RecoverRuntime therefore has to answer without waiting for the deletion, or the
    // test would hang.
    auto reply = env.manager->RecoverRuntime(Context::Background(), "sess-1");
    EXPECT_FALSE(reply.found);
    EXPECT_EQ(reply.runtime, nullptr);
    inDelete.Open();
    deleter.join();
    // The revival was turned down before it started a shell, so there is no process to clean up in
    // this order.
    EXPECT_EQ(env.launcher->Launches(), 0);
  }
  {
    // Second order: the revival has passed its read of the record and is held just before the
    // launch, while the deletion runs to its end.
    ManagerEnv env;
    Put(env, Stored("sess-1", "oc_x", 1));
    env.Make();
    Gate launching;
    env.launcher->beforeLaunch = [&] { launching.Pass(); };
    RecoverReply reply;
    std::thread reviver([&] { reply = env.manager->RecoverRuntime(Context::Background(), "sess-1"); });
    ASSERT_TRUE(launching.WaitArrived()) << "the revival has read the stored record";
    // Must finish while the revival is still parked, so a deletion may not wait for a revival in
    // progress.
    ASSERT_FALSE(env.manager->DeleteSession(Context::Background(), "sess-1"));
    launching.Open();
    reviver.join();
    // Reply is written by the reviver thread, so it is read only after the join.
    EXPECT_FALSE(reply.found);
    EXPECT_EQ(reply.runtime, nullptr);
    EXPECT_EQ(env.manager->GetRuntime("sess-1"), nullptr);
    // In this order a shell was launched after all, so the revival has to end it again. Its
    // process may take a moment to disappear, hence the polling.
    EXPECT_TRUE(Eventually([&] { return testing::ProcessGone(env.launcher->PidAt(0)); }));
    auto stored = env.store->GetSession(Context::Background(), "sess-1");
    ASSERT_TRUE(stored.ok());
    // The late revival must not write its copy of the record back to the store either.
    EXPECT_FALSE(stored->found);
  }
}

TEST(ManagerRegistry, QuickCommandsKeepTheirTextAndNeedNameAndText) {
  ManagerEnv env;
  env.Make();
  auto blank = env.manager->CreateQuickCommand(Context::Background(), "   ", "ls");
  EXPECT_EQ(blank.error().message(), "name and text are required");
  // Whitespace alone counts as empty for the text as well as for the name, although accepted text
  // keeps its spaces.
  auto noText = env.manager->CreateQuickCommand(Context::Background(), "n", " \n ");
  EXPECT_EQ(noText.error().message(), "name and text are required");

  // The name is trimmed to "build", while the text is stored with its spaces, since it is meant to
  // be typed as written.
  auto first = env.manager->CreateQuickCommand(Context::Background(), " build ", "  make -j8  ");
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->Name, "build");
  EXPECT_TRUE(first->ID.starts_with("qc-"));
  // The id is derived from the creation time in nanoseconds, so the two fields have to come from
  // the same clock reading.
  EXPECT_EQ(first->ID, "qc-" + std::to_string(UnixNano(first->CreatedAt)));
  auto second = env.manager->CreateQuickCommand(Context::Background(), "test", "ctest");
  ASSERT_TRUE(second.ok());
  auto listed = env.manager->ListQuickCommands(Context::Background());
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 2u);
  // Newest first: "test" was created second and leads the list.
  EXPECT_EQ((*listed)[0].Name, "test");
  EXPECT_EQ((*listed)[1].Text, "  make -j8  ");
  ASSERT_FALSE(env.manager->DeleteQuickCommand(Context::Background(), first->ID));
  EXPECT_EQ(env.manager->ListQuickCommands(Context::Background())->size(), 1u);
}

TEST(ManagerRegistry, BindingAChatToALiveSessionStoresAndRemembersIt) {
  ManagerEnv env;
  auto chats = std::make_shared<ChatLog>();
  env.Make({.IsolatedMessageRegistry = chats});
  auto a = env.manager->CreateSession(Context::Background(), "a").session;

  auto bound = env.manager->BindLarkChat(Context::Background(), a.ID, "  oc_team ");
  ASSERT_FALSE(bound.err);
  ASSERT_TRUE(bound.found);
  EXPECT_EQ(bound.session.LarkChatID, "oc_team");
  // The binding has to reach three places: the returned session, the live runtime and the stored
  // record. A miss in one would let them disagree.
  EXPECT_EQ(env.manager->GetRuntime(a.ID)->Snapshot().LarkChatID, "oc_team");
  EXPECT_EQ(env.store->GetSession(Context::Background(), a.ID)->value.LarkChatID, "oc_team");
  EXPECT_EQ(chats->Calls(), (std::vector<std::string>{"oc_team->" + a.ID}));

  // A successful lookup also remembers the chat, which makes the second entry that the count
  // further down expects.
  auto found = env.manager->FindSessionByLarkChatID(Context::Background(), "oc_team");
  ASSERT_TRUE(found.ok() && found->found);
  EXPECT_EQ(found->value.ID, a.ID);
  EXPECT_EQ(env.manager->LatestLarkChatID(), "oc_team");

  // An empty chat id unbinds. The session is still found, and LatestLarkChatID no longer has a
  // live session to name.
  auto unbound = env.manager->BindLarkChat(Context::Background(), a.ID, "");
  EXPECT_TRUE(unbound.found);
  EXPECT_EQ(unbound.session.LarkChatID, "");
  EXPECT_EQ(chats->Calls().size(), 2u) << "the lookup remembered the chat; unbinding adds nothing";
  EXPECT_EQ(env.manager->LatestLarkChatID(), "");
  EXPECT_FALSE(env.manager->BindLarkChat(Context::Background(), "sess-404", "oc_1").found);
}

TEST(ManagerRegistry, StoredSessionsAreBoundAndFoundByChat) {
  ManagerEnv env;
  // The youngest record of the chat, but tied to a topic, so a lookup for the whole chat has to
  // pass it over. Sess-2 is next by age and drops out as exited, leaving sess-4 at 20 seconds
  // ahead of sess-3 at 30.
  Session topic = Stored("sess-1", "oc_g", 1);
  topic.LarkTopicRootID = "om_root";
  Put(env, topic);
  Session exited = Stored("sess-2", "oc_g", 2);
  exited.Status = SessionStatus::kExited;
  exited.Live = false;
  Put(env, exited);
  Put(env, Stored("sess-3", "oc_g", 30));
  Put(env, Stored("sess-4", "oc_g", 20));
  Put(env, Stored("sess-5", "", 40));
  auto chats = std::make_shared<ChatLog>();
  env.Make({.IsolatedMessageRegistry = chats});

  auto found = env.manager->FindSessionByLarkChatID(Context::Background(), " oc_g ");
  ASSERT_TRUE(found.ok() && found->found);
  EXPECT_EQ(found->value.ID, "sess-4") << "the newest active whole-chat session";
  // A blank id is trimmed to nothing and must not match sess-5, whose own chat id is empty.
  EXPECT_FALSE(env.manager->FindSessionByLarkChatID(Context::Background(), "  ")->found);
  EXPECT_EQ(env.manager->LatestLarkChatID(), "") << "stored sessions without a shell do not count";

  // Sess-5 has no shell, so the binding goes to the stored record alone.
  auto bound = env.manager->BindLarkChat(Context::Background(), "sess-5", "oc_new");
  ASSERT_TRUE(bound.found);
  EXPECT_EQ(env.store->GetSession(Context::Background(), "sess-5")->value.LarkChatID, "oc_new");
  auto topicBound = env.manager->BindLarkChat(Context::Background(), "sess-1", "oc_other");
  ASSERT_TRUE(topicBound.found);
  EXPECT_EQ(chats->Calls(), (std::vector<std::string>{"oc_g->sess-4", "oc_new->sess-5"}))
      << "a topic session's chat is stored but not remembered";
}

TEST(ManagerRegistry, RetireWithAFailingCheckChangesNothing) {
  ManagerEnv env;
  env.Make();
  auto a = env.manager->CreateSession(Context::Background(), "a").session;
  // The check runs before anything is closed or removed. Its error is handed back as it is, and
  // the true argument, which would delete stored sessions, has no effect.
  Error err = env.manager->Retire(Context::Background(), [] { return Error::New("backup failed"); }, true);
  EXPECT_EQ(err.message(), "backup failed");
  EXPECT_NE(env.manager->GetRuntime(a.ID), nullptr);
  EXPECT_FALSE(env.manager->CreateSession(Context::Background(), "b").err);
  EXPECT_FALSE(env.manager->Retired());
}

TEST(ManagerRegistry, RetireKeepingStoredSessionsRefusesNewOnes) {
  ManagerEnv env;
  Put(env, Stored("sess-9", "", 1));
  env.Make();
  auto a = env.manager->CreateSession(Context::Background(), "a").session;
  auto rt = env.manager->GetRuntime(a.ID);
  Viewer viewer(rt->Subscribe(false));
  // A null check is allowed and means there is nothing to verify first; false keeps the stored
  // records.
  ASSERT_FALSE(env.manager->Retire(Context::Background(), nullptr, false));
  EXPECT_TRUE(viewer.WaitClosed());
  EXPECT_EQ(env.manager->GetRuntime(a.ID), nullptr);
  EXPECT_EQ(env.ended.Count(a.ID), 1);
  EXPECT_EQ(env.manager->CreateSession(Context::Background(), "late").err.message(), "机器人已删除");
  // Retirement also blocks reviving a session that is still in the store, not just creating new
  // ones.
  EXPECT_EQ(env.manager->RecoverRuntime(Context::Background(), "sess-9").err.message(), "机器人已删除");
  auto listed = env.manager->ListSessions(Context::Background());
  ASSERT_TRUE(listed.ok());
  // These are sess-9 and the session whose shell Retire has just closed. Closing by retirement
  // leaves that record listed, unlike a shell that exits by itself.
  EXPECT_EQ(listed->size(), 2u) << "stored sessions stay listed";
}

TEST(ManagerRegistry, RetireRemovingStoredSessionsDeletesThemAll) {
  ManagerEnv env;
  Put(env, Stored("sess-9", "", 1));
  env.Make();
  env.manager->CreateSession(Context::Background(), "a");
  // An empty Error from the check counts as success, so the removal goes ahead for the live
  // session and for sess-9.
  ASSERT_FALSE(env.manager->Retire(Context::Background(), [] { return Error(); }, true));
  // Asks the store itself, so the result does not depend on how a retired manager answers.
  auto listed = env.store->ListSessions(Context::Background());
  ASSERT_TRUE(listed.ok());
  EXPECT_TRUE(listed->empty());
}

TEST(ManagerRegistry, RetireWaitsForACreationInFlightAndThenClosesIt) {
  ManagerEnv env;
  // The command is written to the terminal after the launch, so finding it there proves that the
  // creation went on past the point where the gate held it.
  env.Make({.PreStartCommand = "export PRE=1"});
  Gate launching;
  env.launcher->beforeLaunch = [&] { launching.Pass(); };
  SessionOutcome first;
  std::thread creator([&] { first = env.manager->CreateSession(Context::Background(), "in flight"); });
  ASSERT_TRUE(launching.WaitArrived());

  std::vector<std::string> seenByCheck;
  std::thread retirer([&] {
    EXPECT_FALSE(env.manager->Retire(
        Context::Background(),
        [&] {
          // Runs once Retire holds the lifecycle lock: the creation is complete.
          if (auto t = env.launcher->TerminalAt(0)) seenByCheck = t->Writes();
          return Error();
        },
        false));
  });
  // The late creation may start only once Retire is known to be waiting; otherwise it could get
  // ahead of Retire and succeed.
  ASSERT_TRUE(Eventually([&] { return ManagerTestPeer::RetireWaiting(*env.manager) == 1; }));
  // A creation that arrives while Retire waits queues behind it, then refuses.
  SessionOutcome late;
  // Nothing waits for this thread to reach the lock. Whether it queues behind Retire or arrives
  // after it has finished, the answer is the same refusal.
  std::thread lateCreator([&] { late = env.manager->CreateSession(Context::Background(), "late"); });
  launching.Open();
  creator.join();
  retirer.join();
  lateCreator.join();

  ASSERT_FALSE(first.err) << first.err.message();
  // Read after the joins, since the check fills it on the retirer thread. The single write is the
  // start command with a carriage return added.
  EXPECT_EQ(seenByCheck, (std::vector<std::string>{"export PRE=1\r"}));
  EXPECT_EQ(env.manager->GetRuntime(first.session.ID), nullptr);
  EXPECT_EQ(env.ended.Count(first.session.ID), 1);
  EXPECT_EQ(late.err.message(), "机器人已删除");
  // The late creation is refused before it reaches the launcher, so only the first one counts.
  EXPECT_EQ(env.launcher->Launches(), 1);
}

}  // namespace
}  // namespace kivo::session
