// The per-session switches: notifications, mention, assistant and developer
// modes, on live sessions and on sessions kept in the store across a restart.

#include <gtest/gtest.h>

#include "manager_test_support.h"

namespace kivo::session {
namespace {

using testing::Eventually;
using testing::ManagerEnv;
using testing::Viewer;

// Session ids each hook was called with, in order, as "<hook>:<id>".
class HookCalls {
 public:
  SessionHook Hook(const std::string& name) {
    return [this, name](const std::string& id) {
      std::lock_guard<std::mutex> lk(mu_);
      calls_.push_back(name + ":" + id);
      cv_.notify_all();
    };
  }
  bool WaitFor(const std::string& call, int times = 1) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, testing::kPatience, [&] { return countLocked(call) >= times; });
  }
  int Count(const std::string& call) {
    std::lock_guard<std::mutex> lk(mu_);
    return countLocked(call);
  }

 private:
  int countLocked(const std::string& call) const {
    return static_cast<int>(std::count(calls_.begin(), calls_.end(), call));
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
};

class AvailableNotifier final : public WaitingNotifier {
 public:
  bool Available() const override { return true; }
  Result<WaitingNotificationResult> NotifyWaiting(const WaitingNotification&) override {
    return WaitingNotificationResult{};
  }
};

// The real store, with a switch that makes UpdateSession fail.
class BrokenUpdates final : public testing::ForwardingStore {
 public:
  explicit BrokenUpdates(std::shared_ptr<Store> inner) : ForwardingStore(std::move(inner)) {}
  std::atomic<bool> fail{false};

  Error UpdateSession(const Context& c, const Session& s) override {
    if (fail) return Error::New("disk full");
    return inner_->UpdateSession(c, s);
  }
  // Record writes of a batch go through UpdateSession above.
  Error WriteBatch(const Context& c, const StoreBatch& b) override { return Store::WriteBatch(c, b); }
};

Session StoredRecord(ManagerEnv& env, const std::string& id) {
  auto got = env.store->GetSession(Context::Background(), id);
  EXPECT_TRUE(got.ok());
  EXPECT_TRUE(got.ok() && got->found) << id;
  return got.ok() ? got->value : Session{};
}

// The four switches as the record shows them.
struct Modes {
  bool notify = false;
  bool mention = false;
  bool assistant = false;
  bool developer = false;
  bool operator==(const Modes&) const = default;
};
Modes ModesOf(const Session& s) {
  return Modes{s.NotifyOnWaiting, s.LarkMentionModeEnabled, s.AssistantModeEnabled, s.DeveloperModeEnabled};
}
void PrintTo(const Modes& m, std::ostream* os) {
  *os << "{notify=" << m.notify << " mention=" << m.mention << " assistant=" << m.assistant
      << " developer=" << m.developer << "}";
}

TEST(ModeSwitches, LiveChangesAreStoredAndKeptByTheNextManager) {
  ManagerEnv env;
  HookCalls hooks;
  auto m = env.Make({.Notifier = std::make_shared<AvailableNotifier>(),
                     .OnBrowserNeeded = hooks.Hook("needed"),
                     .OnBrowserStopped = hooks.Hook("stopped")});
  const Context ctx = Context::Background();
  auto created = m->CreateSession(ctx, "modes");
  ASSERT_TRUE(created.found) << created.err.message();
  const std::string id = created.session.ID;
  // A browser viewer watches: notifications still want the headless renderer.
  Viewer viewer(m->GetRuntime(id)->Subscribe(false));

  struct Step {
    const char* name;
    std::function<SessionOutcome()> apply;
    Modes want;
    bool reportsNotifications;  // the reply carries the notifier's availability
  };
  const std::vector<Step> steps = {
      {"notifications on", [&] { return m->UpdateNotifyOnWaiting(ctx, id, true); }, {true, false, false, false}, true},
      {"mention toggled on", [&] { return m->ToggleLarkMentionMode(ctx, id); }, {true, true, false, false}, true},
      {"mention toggled off", [&] { return m->ToggleLarkMentionMode(ctx, id); }, {true, false, false, false}, true},
      {"mention set on", [&] { return m->UpdateLarkMentionMode(ctx, id, true); }, {true, true, false, false}, true},
      {"assistant on", [&] { return m->UpdateAssistantMode(ctx, id, true); }, {true, true, true, false}, false},
      {"developer on", [&] { return m->UpdateDeveloperMode(ctx, id, true); }, {true, true, true, true}, false},
  };
  TimePoint lastUpdate = StoredRecord(env, id).UpdatedAt;
  for (const auto& step : steps) {
    SessionOutcome reply = step.apply();
    ASSERT_TRUE(reply.found) << step.name;
    ASSERT_FALSE(reply.err) << step.name << ": " << reply.err.message();
    EXPECT_EQ(ModesOf(reply.session), step.want) << step.name;
    if (step.reportsNotifications) {
      EXPECT_TRUE(reply.session.NotificationsAvailable) << step.name;
    }
    EXPECT_EQ(ModesOf(m->GetRuntime(id)->Snapshot()), step.want) << step.name;
    Session stored = StoredRecord(env, id);
    EXPECT_EQ(ModesOf(stored), step.want) << step.name;
    // Every change, the toggle back included, is a change of the record.
    EXPECT_GT(stored.UpdatedAt, lastUpdate) << step.name;
    lastUpdate = stored.UpdatedAt;
  }
  EXPECT_TRUE(hooks.WaitFor("needed:" + id));
  EXPECT_EQ(hooks.Count("stopped:" + id), 0);

  ASSERT_FALSE(m->UpdateNotifyOnWaiting(ctx, id, false).err);
  EXPECT_TRUE(hooks.WaitFor("stopped:" + id));
  ASSERT_FALSE(m->UpdateNotifyOnWaiting(ctx, id, true).err);

  // The service stops; a new Manager on the reopened database finds the
  // session as it was left.
  viewer.sub().Unsubscribe();
  env.Reset();
  env.store.reset();
  env.OpenStore();
  m = env.Make();
  auto after = m->GetSession(ctx, id);
  ASSERT_TRUE(after.ok() && after->found);
  EXPECT_EQ(ModesOf(after->value), (Modes{true, true, true, true}));
}

TEST(ModeSwitches, AStoredSessionChangesOnlyInTheStore) {
  ManagerEnv env;
  HookCalls hooks;
  const Context ctx = Context::Background();
  std::string id;
  {
    auto m = env.Make();
    auto created = m->CreateSession(ctx, "stored");
    ASSERT_TRUE(created.found) << created.err.message();
    id = created.session.ID;
    env.Reset();
  }
  auto m = env.Make({.OnBrowserNeeded = hooks.Hook("needed"), .OnBrowserStopped = hooks.Hook("stopped")});
  ASSERT_EQ(m->GetRuntime(id), nullptr);

  SessionOutcome on = m->UpdateNotifyOnWaiting(ctx, id, true);
  ASSERT_TRUE(on.found);
  ASSERT_FALSE(on.err);
  EXPECT_TRUE(on.session.NotifyOnWaiting);
  EXPECT_FALSE(on.session.NotificationsAvailable);  // no notifier
  EXPECT_TRUE(StoredRecord(env, id).NotifyOnWaiting);

  const TimePoint before = StoredRecord(env, id).UpdatedAt;
  ASSERT_TRUE(m->ToggleLarkMentionMode(ctx, id).session.LarkMentionModeEnabled);
  const TimePoint firstToggle = StoredRecord(env, id).UpdatedAt;
  SessionOutcome back = m->ToggleLarkMentionMode(ctx, id);
  ASSERT_TRUE(back.found);
  EXPECT_FALSE(back.session.LarkMentionModeEnabled);
  EXPECT_FALSE(StoredRecord(env, id).LarkMentionModeEnabled);
  EXPECT_GT(firstToggle, before);
  EXPECT_GT(StoredRecord(env, id).UpdatedAt, firstToggle);

  // The assistant and developer modes belong to a running session only.
  const Session untouched = StoredRecord(env, id);
  for (auto apply : {&Manager::UpdateAssistantMode, &Manager::UpdateDeveloperMode}) {
    SessionOutcome reply = (m.get()->*apply)(ctx, id, true);
    EXPECT_FALSE(reply.found);
    EXPECT_FALSE(reply.err);
    EXPECT_TRUE(reply.session.ID.empty());
  }
  EXPECT_EQ(ModesOf(StoredRecord(env, id)), ModesOf(untouched));
  EXPECT_EQ(StoredRecord(env, id).UpdatedAt, untouched.UpdatedAt);

  // Nothing runs for a stored session: no renderer was started or stopped,
  // and it was not revived.
  EXPECT_EQ(hooks.Count("needed:" + id), 0);
  EXPECT_EQ(hooks.Count("stopped:" + id), 0);
  EXPECT_EQ(m->GetRuntime(id), nullptr);
}

TEST(ModeSwitches, AnEndedSessionIsNotFoundAndNotChanged) {
  ManagerEnv env;
  auto m = env.Make();
  const Context ctx = Context::Background();
  auto created = m->CreateSession(ctx, "ends");
  ASSERT_TRUE(created.found) << created.err.message();
  const std::string id = created.session.ID;
  ASSERT_FALSE(m->GetRuntime(id)->WriteInput("exit\r"));
  ASSERT_TRUE(env.ended.WaitFor(id));
  ASSERT_TRUE(Eventually([&] { return m->GetRuntime(id) == nullptr; }));
  const Session ended = StoredRecord(env, id);
  ASSERT_FALSE(ended.Active());

  const std::vector<std::pair<const char*, std::function<SessionOutcome()>>> ops = {
      {"notify", [&] { return m->UpdateNotifyOnWaiting(ctx, id, true); }},
      {"toggle mention", [&] { return m->ToggleLarkMentionMode(ctx, id); }},
      {"mention", [&] { return m->UpdateLarkMentionMode(ctx, id, true); }},
      {"assistant", [&] { return m->UpdateAssistantMode(ctx, id, true); }},
      {"developer", [&] { return m->UpdateDeveloperMode(ctx, id, true); }},
  };
  for (const auto& [name, apply] : ops) {
    SessionOutcome reply = apply();
    EXPECT_FALSE(reply.found) << name;
    EXPECT_FALSE(reply.err) << name;
  }
  EXPECT_EQ(ModesOf(StoredRecord(env, id)), ModesOf(ended));
}

// A change that arrives while a shell's end is being stored. The end's write
// is held until the change has read what it reads, and the change's own
// write, if it makes one, until the end is complete: the order in which a
// change that read the record as live would overwrite the ended one.
TEST(ModeSwitches, AChangeDuringTheShellsEndNeverStoresItLiveAgain) {
  const std::vector<std::pair<const char*, std::function<SessionOutcome(Manager&, const std::string&)>>> ops = {
      {"notify", [](Manager& m, const std::string& id) { return m.UpdateNotifyOnWaiting(Context::Background(), id, true); }},
      {"toggle mention", [](Manager& m, const std::string& id) { return m.ToggleLarkMentionMode(Context::Background(), id); }},
      {"mention", [](Manager& m, const std::string& id) { return m.UpdateLarkMentionMode(Context::Background(), id, true); }},
      {"chat binding", [](Manager& m, const std::string& id) { return m.BindLarkChat(Context::Background(), id, "oc_late"); }},
  };
  for (const auto& [name, apply] : ops) {
    SCOPED_TRACE(name);
    ManagerEnv env;
    auto m = env.Make();
    auto created = m->CreateSession(Context::Background(), "ends");
    ASSERT_TRUE(created.found) << created.err.message();
    const std::string id = created.session.ID;

    std::mutex mu;
    std::condition_variable cv;
    bool changeRead = false;
    bool changeDone = false;
    bool started = false;
    std::thread::id changer;
    std::thread change;
    env.store->onGetSession = [&](const std::string& got) {
      std::lock_guard<std::mutex> lk(mu);
      if (got == id && std::this_thread::get_id() == changer) changeRead = true;
      cv.notify_all();
    };
    env.store->onUpdateSession = [&](const Session& s) {
      if (s.ID != id) return;
      std::unique_lock<std::mutex> lk(mu);
      if (std::this_thread::get_id() == changer) {
        // The change's own write: after the end is complete.
        lk.unlock();
        EXPECT_TRUE(env.ended.WaitFor(id));
        return;
      }
      if (s.Live || started) return;
      // The end's write: the change runs now, and the end waits until the
      // change has read the stored record (or has finished without reading it).
      started = true;
      change = std::thread([&, apply = apply] {
        {
          std::lock_guard<std::mutex> g(mu);
          changer = std::this_thread::get_id();
        }
        (void)apply(*m, id);
        std::lock_guard<std::mutex> g(mu);
        changeDone = true;
        cv.notify_all();
      });
      EXPECT_TRUE(cv.wait_for(lk, testing::kPatience, [&] { return changeRead || changeDone; }));
    };

    ASSERT_FALSE(m->GetRuntime(id)->WriteInput("exit\r"));
    ASSERT_TRUE(env.ended.WaitFor(id));
    {
      std::unique_lock<std::mutex> lk(mu);
      ASSERT_TRUE(cv.wait_for(lk, testing::kPatience, [&] { return changeDone; }));
    }
    change.join();
    env.store->onGetSession = nullptr;
    env.store->onUpdateSession = nullptr;

    const Session stored = StoredRecord(env, id);
    EXPECT_FALSE(stored.Live);
    EXPECT_EQ(stored.Status, SessionStatus::kExited);
    // The next chat message finds an ended session and revives nothing.
    RecoverReply revived = m->RecoverRuntime(Context::Background(), id);
    EXPECT_FALSE(revived.found);
    EXPECT_EQ(revived.runtime, nullptr);
    EXPECT_EQ(env.launcher->Launches(), 1);
  }
}

TEST(ModeSwitches, AStoreErrorIsReturnedAndTheLiveValueStays) {
  ManagerEnv env;
  auto broken = std::make_shared<BrokenUpdates>(env.store);
  HookCalls hooks;
  auto m = NewManager(broken, env.launcher, {.OnBrowserNeeded = hooks.Hook("needed")});
  m->SetDefaultWorkspaceDir(env.work() + "/workspace");
  const Context ctx = Context::Background();
  auto created = m->CreateSession(ctx, "broken store");
  ASSERT_TRUE(created.found) << created.err.message();
  const std::string id = created.session.ID;
  broken->fail = true;

  SessionOutcome notify = m->UpdateNotifyOnWaiting(ctx, id, true);
  EXPECT_TRUE(notify.found);
  EXPECT_EQ(notify.err.message(), "disk full");
  EXPECT_TRUE(notify.session.NotifyOnWaiting);
  // The renderer follows the switch although the store did not take it.
  EXPECT_TRUE(hooks.WaitFor("needed:" + id));

  SessionOutcome mention = m->UpdateLarkMentionMode(ctx, id, true);
  EXPECT_TRUE(mention.found);
  EXPECT_EQ(mention.err.message(), "disk full");

  SessionOutcome assistant = m->UpdateAssistantMode(ctx, id, true);
  EXPECT_FALSE(assistant.found);
  EXPECT_EQ(assistant.err.message(), "disk full");
  EXPECT_TRUE(assistant.session.ID.empty());

  Session live = m->GetRuntime(id)->Snapshot();
  EXPECT_EQ(ModesOf(live), (Modes{true, true, true, false}));
  EXPECT_EQ(ModesOf(StoredRecord(env, id)), (Modes{}));
  m->Shutdown();
}

}  // namespace
}  // namespace kivo::session
