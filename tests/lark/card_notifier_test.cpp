#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "common/atomic_file.h"
#include "common/crypto.h"
#include "common/log.h"
#include "fakes/lark/fake_lark_platform.h"
#include "lark/card_notifier.h"
#include "lark/message_registry.h"
#include "session/manager.h"

namespace kivo::lark {
namespace {

using fakes::FakeLarkPlatform;
using fakes::FakeReply;
using fakes::RecordedRequest;
using session::WaitingNotification;
using namespace std::chrono_literals;

const char* const kToken = "POST /open-apis/auth/v3/tenant_access_token/internal";
const char* const kSend = "POST /open-apis/im/v1/messages";
const char* const kReply = "POST /open-apis/im/v1/messages/:message_id/reply";
const char* const kPatch = "PATCH /open-apis/im/v1/messages/:message_id";
const char* const kDelete = "DELETE /open-apis/im/v1/messages/:message_id";
const char* const kPlaceholder = "正在执行中，请稍等。";

std::string codeBody(int64_t code, const std::string& msg = "failed") {
  return JsonDump(Json{{"code", code}, {"msg", msg}});
}

Json body(const RecordedRequest& r) {
  auto j = JsonParse(r.Body);
  return j.ok() ? *j : Json();
}

Json cardOf(const RecordedRequest& r) {
  auto j = JsonParse(body(r)["content"].get<std::string>());
  return j.ok() ? *j : Json();
}

std::string lastSegment(const std::string& path, int from_end = 0) {
  std::vector<std::string> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    parts.push_back(path.substr(pos, slash - pos));
    pos = slash + 1;
  }
  return parts[parts.size() - 1 - static_cast<size_t>(from_end)];
}

bool hasButtons(const Json& card) {
  for (const auto& e : card["body"]["elements"]) {
    if (e["tag"] == "column_set") return true;
  }
  return false;
}

// Cards with text replies: requests to the reply route carrying a text.
std::vector<RecordedRequest> tips(const FakeLarkPlatform& fake) {
  std::vector<RecordedRequest> out;
  for (const auto& r : fake.Requests(kReply)) {
    if (body(r)["msg_type"] == "text") out.push_back(r);
  }
  return out;
}

struct Fixture {
  FakeLarkPlatform fake;
  std::vector<std::chrono::milliseconds> pauses;
  std::shared_ptr<LarkMessageRegistry> registry = std::make_shared<LarkMessageRegistry>();
  std::chrono::system_clock::time_point clock = std::chrono::system_clock::now();

  LarkAppNotifierOptions options() {
    LarkAppNotifierOptions o;
    o.BaseURL = fake.BaseURL();
    o.Schedule.Sleep = [this](std::chrono::milliseconds d) { pauses.push_back(d); };
    o.Now = [this] { return clock; };
    return o;
  }
  std::shared_ptr<LarkAppNotifier> make(const std::string& receive = "ou_dev", bool mention = true,
                                        const std::string& secret = "secret-1") {
    auto n = NewLarkAppNotifier("cli_a", secret, receive, mention, options());
    n->SetMessageRegistry(registry);
    return n;
  }
};

// A record as a session writes it. One with the placeholder's text is the
// round's running placeholder, as the session says of the cards it makes so;
// a test of an answer in the placeholder's words clears Placeholder.
WaitingNotification card(const std::string& content = "reply text", const std::string& chat = "oc_1") {
  WaitingNotification n;
  n.SessionID = "s1";
  n.Name = "build";
  n.Content = content;
  n.ChatID = chat;
  n.SnapshotSource = "screen";
  n.Placeholder = content == kPlaceholder;
  return n;
}

TEST(LarkCardNotifier, ANewCardGoesToItsChatReplyOrReceiver) {
  struct Case {
    const char* name;
    std::string chat, input, topic;
    const char* route;
    std::string target;  // reply target, or receive id for a send
    std::string receive_id_type;
    bool in_thread;
  };
  const std::vector<Case> cases = {
      {"no chat: the receiver", "", "", "", kSend, "ou_dev", "open_id", false},
      {"a chat", "oc_9", "", "", kSend, "oc_9", "chat_id", false},
      {"an input message", "oc_9", " om_in ", "", kReply, "om_in", "", false},
      {"a topic only", "oc_9", "", "om_root", kReply, "om_root", "", true},
      {"input and topic", "oc_9", "om_in", "om_root", kReply, "om_in", "", true},
      // An id from an event is one path segment, whatever it holds.
      {"an input id naming another path", "oc_9", "om_p/../../chats/oc_x/members?type=app#f%", "", kReply,
       "om_p%2F..%2F..%2Fchats%2Foc_x%2Fmembers%3Ftype%3Dapp%23f%25", "", false},
      {"an input id of two dots", "oc_9", "..", "", kReply, "%2E%2E", "", false},
      {"a topic root of one dot", "oc_9", "", ".", kReply, "%2E", "", true},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto notifier = f.make();
    auto n = card("hello", c.chat);
    n.InputMessageID = c.input;
    n.TopicRootID = c.topic;
    auto r = notifier->NotifyWaiting(n);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    EXPECT_FALSE(r->Updated) << c.name;
    auto reqs = f.fake.Requests();
    ASSERT_EQ(reqs.size(), 2u) << c.name;
    EXPECT_EQ(reqs[0].Method + " " + reqs[0].Path, kToken) << c.name;
    EXPECT_EQ(reqs[0].Body, R"({"app_id":"cli_a","app_secret":"secret-1"})");
    const RecordedRequest& req = reqs[1];
    EXPECT_EQ(req.Header("Authorization"), "Bearer " + f.fake.IssuedTokens().back()) << c.name;
    EXPECT_EQ(req.Header("Content-Type"), "application/json; charset=utf-8");
    Json b = body(req);
    EXPECT_EQ(b["msg_type"], "interactive") << c.name;
    EXPECT_EQ(b["uuid"].get<std::string>().size(), 32u) << c.name;
    EXPECT_EQ(cardOf(req)["header"]["title"]["content"], "build") << c.name;
    if (std::string(c.route) == kSend) {
      ASSERT_EQ(f.fake.Requests(kSend).size(), 1u) << c.name;
      EXPECT_EQ(req.QueryValue("receive_id_type"), c.receive_id_type) << c.name;
      EXPECT_EQ(b["receive_id"], c.target) << c.name;
      EXPECT_FALSE(b.contains("reply_in_thread")) << c.name;
    } else {
      ASSERT_EQ(f.fake.Requests(kReply).size(), 1u) << c.name;
      EXPECT_EQ(lastSegment(req.Path, 1), c.target) << c.name;
      EXPECT_FALSE(b.contains("receive_id")) << c.name;
      EXPECT_EQ(b["reply_in_thread"], c.in_thread) << c.name;
    }
    EXPECT_EQ(f.registry->Lookup({r->MessageID}).first, "s1") << c.name;
  }
}

TEST(LarkCardNotifier, APatchReusesTheTokenOfTheLastCreatedCard) {
  Fixture f;
  auto notifier = f.make();
  auto created = notifier->NotifyWaiting(card("first"));
  ASSERT_TRUE(created.ok());
  auto n = card("second");
  n.MessageID = created->MessageID;
  n.UpdateNo = 1;
  auto patched = notifier->NotifyWaiting(n);
  ASSERT_TRUE(patched.ok()) << patched.error().message();
  EXPECT_TRUE(patched->Updated);
  EXPECT_EQ(patched->MessageID, created->MessageID);
  EXPECT_EQ(f.fake.IssuedTokens().size(), 1u);
  auto patches = f.fake.Requests(kPatch);
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(lastSegment(patches[0].Path), created->MessageID);
  EXPECT_EQ(patches[0].Header("Authorization"), "Bearer " + f.fake.IssuedTokens()[0]);
  EXPECT_EQ(cardOf(patches[0])["body"]["elements"][0]["content"], "second");
}

TEST(LarkCardNotifier, AnInvalidTokenIsRefreshedOnceAndThePatchRepeated) {
  Fixture f;
  auto notifier = f.make();
  auto created = notifier->NotifyWaiting(card());
  ASSERT_TRUE(created.ok());
  f.fake.Script(kPatch, {FakeReply(200, codeBody(kLarkInvalidTokenCode, "invalid token"))});
  auto n = card("again");
  n.MessageID = created->MessageID;
  ASSERT_TRUE(notifier->NotifyWaiting(n).ok());
  auto tokens = f.fake.IssuedTokens();
  ASSERT_EQ(tokens.size(), 2u);
  auto patches = f.fake.Requests(kPatch);
  ASSERT_EQ(patches.size(), 2u);
  EXPECT_EQ(patches[0].Header("Authorization"), "Bearer " + tokens[0]);
  EXPECT_EQ(patches[1].Header("Authorization"), "Bearer " + tokens[1]);
  EXPECT_TRUE(f.pauses.empty()) << "the repeat is part of the same attempt";

  // The refreshed token serves the next patch without another token request.
  ASSERT_TRUE(notifier->NotifyWaiting(n).ok());
  EXPECT_EQ(f.fake.IssuedTokens().size(), 2u);
  EXPECT_EQ(f.fake.Requests(kPatch).back().Header("Authorization"), "Bearer " + tokens[1]);
}

TEST(LarkCardNotifier, PatchCodesDecideRetries) {
  struct Case {
    const char* name;
    std::vector<FakeReply> replies;
    size_t want_patches;
    std::string want_error;
  };
  const std::vector<Case> cases = {
      {"busy then ok", {FakeReply(200, codeBody(kLarkPatchRetryCode))}, 2, ""},
      {"server code every time: repeated once",
       {FakeReply(200, codeBody(50000001, "internal")), FakeReply(200, codeBody(50000001, "internal")),
        FakeReply(200, codeBody(50000001, "internal"))},
       2,
       "lark patch message API returned code 50000001: internal"},
      {"other code is final", {FakeReply(200, codeBody(230002, "bad card"))}, 1,
       "lark patch message API returned code 230002: bad card"},
      {"not JSON is retried", {FakeReply(502, "gateway")}, 2, ""},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto notifier = f.make();
    auto created = notifier->NotifyWaiting(card());
    ASSERT_TRUE(created.ok()) << c.name;
    f.fake.Script(kPatch, c.replies);
    auto n = card("update");
    n.MessageID = created->MessageID;
    auto r = notifier->NotifyWaiting(n);
    EXPECT_EQ(f.fake.Requests(kPatch).size(), c.want_patches) << c.name;
    if (c.want_error.empty()) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().message(), c.want_error) << c.name;
    }
  }
}

TEST(LarkCardNotifier, ACreateFailingThreeTimesReturnsTheLastStatusAndChangesNothing) {
  Fixture f;
  auto notifier = f.make();
  f.fake.Script(kSend, {FakeReply(503, "busy 1"), FakeReply(503, "busy 2"), FakeReply(503, std::string(3000, 'x'))});
  auto r = notifier->NotifyWaiting(card());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "503 Service Unavailable: " + std::string(2048, 'x'));
  EXPECT_EQ(f.pauses, (std::vector<std::chrono::milliseconds>{120ms, 240ms}));
  EXPECT_TRUE(notifier->CardStateSnapshot().Latest.empty());
  auto sends = f.fake.Requests(kSend);
  ASSERT_EQ(sends.size(), 3u);
  EXPECT_EQ(sends[0].Body, sends[2].Body) << "every attempt is the same request";
}

TEST(LarkCardNotifier, ARetriedCreateCarriesOneKeySoThePlatformPostsOneCard) {
  Fixture f;
  // The platform creates the message for a key once; its first three answers
  // are lost, so the first hand-over fails although the card was posted.
  std::map<std::string, std::string> created;
  int answers = 0;
  f.fake.SetHandler(kSend, [&](const RecordedRequest& r) {
    std::string uuid = body(r)["uuid"].get<std::string>();
    auto [it, fresh] = created.try_emplace(uuid, "om_created_" + std::to_string(created.size() + 1));
    if (++answers <= 3) return FakeReply(503, "lost");
    return FakeReply(200, JsonDump(Json{{"code", 0}, {"data", {{"message_id", it->second}}}}));
  });
  auto notifier = f.make();
  auto n = card();
  auto failed = notifier->NotifyWaiting(n);
  ASSERT_FALSE(failed.ok());
  auto sends = f.fake.Requests(kSend);
  ASSERT_EQ(sends.size(), 3u);
  EXPECT_EQ(body(sends[0])["uuid"], body(sends[2])["uuid"]) << "the transport's retries keep the key";

  // The session's later resend of the same record keeps it too.
  auto r = notifier->NotifyWaiting(n);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->MessageID, "om_created_1");
  EXPECT_EQ(created.size(), 1u);
  EXPECT_EQ(body(f.fake.Requests(kSend)[3])["uuid"], body(sends[0])["uuid"]);

  // Once created, the same record sent again is a new card, as is another record.
  auto again = notifier->NotifyWaiting(n);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->MessageID, "om_created_2");
  ASSERT_TRUE(notifier->NotifyWaiting(card("other")).ok());
  EXPECT_EQ(created.size(), 3u);
}

TEST(LarkCardNotifier, ReplacedCardsAreDeletedOrDisabled) {
  Fixture f;
  auto notifier = f.make();
  auto running = card(kPlaceholder);
  running.Running = true;
  auto first = notifier->NotifyWaiting(running);
  ASSERT_TRUE(first.ok());
  auto second = notifier->NotifyWaiting(card("the reply"));
  ASSERT_TRUE(second.ok());
  auto deletes = f.fake.Requests(kDelete);
  ASSERT_EQ(deletes.size(), 1u) << "an untouched running placeholder is deleted";
  EXPECT_EQ(lastSegment(deletes[0].Path), first->MessageID);
  EXPECT_TRUE(f.fake.Requests(kPatch).empty());

  auto third = notifier->NotifyWaiting(card("next round"));
  ASSERT_TRUE(third.ok());
  auto patches = f.fake.Requests(kPatch);
  ASSERT_EQ(patches.size(), 1u) << "a card with a reply is disabled in place";
  EXPECT_EQ(lastSegment(patches[0].Path), second->MessageID);
  Json disabled = cardOf(patches[0]);
  EXPECT_FALSE(hasButtons(disabled));
  EXPECT_EQ(disabled["body"]["elements"][0]["content"], "the reply");

  CardStateData state = notifier->CardStateSnapshot();
  EXPECT_TRUE(state.Pending.empty());
  EXPECT_TRUE(state.Retired.contains(first->MessageID));
  EXPECT_TRUE(state.Recalled.contains(first->MessageID));
  EXPECT_TRUE(state.Retired.contains(second->MessageID));
  EXPECT_FALSE(state.Recalled.contains(second->MessageID));
  EXPECT_EQ(state.Latest.at(CardStateKey("s1", "oc_1")).MessageID, third->MessageID);

  // A later update of a deleted card that says no more than it did makes no
  // request; one of a disabled card is patched without controls and leaves
  // the current card alone.
  f.fake.ClearRequests();
  auto late = card(kPlaceholder);
  late.MessageID = first->MessageID;
  late.Disabled = true;
  auto r = notifier->NotifyWaiting(late);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->Updated);
  EXPECT_TRUE(f.fake.Requests().empty());
  late = card("late");
  late.MessageID = second->MessageID;
  ASSERT_TRUE(notifier->NotifyWaiting(late).ok());
  ASSERT_EQ(f.fake.Requests(kPatch).size(), 1u);
  EXPECT_FALSE(hasButtons(cardOf(f.fake.Requests(kPatch)[0])));
  EXPECT_EQ(notifier->CardStateSnapshot().Latest.at(CardStateKey("s1", "oc_1")).MessageID, third->MessageID);
  EXPECT_EQ(f.registry->Lookup({second->MessageID}).first, "s1");  // from its own creation
}

// A session's two running placeholders, one after the other: the second's
// create deletes the first from the chat.
struct TwoPlaceholders {
  std::string first, second;
};
template <typename Notifier>
void SendTwoPlaceholders(Fixture& f, Notifier& notifier, TwoPlaceholders& out) {
  auto running = card(kPlaceholder);
  running.Running = true;
  running.InputMessageID = "om_first";
  auto first = notifier.NotifyWaiting(running);
  ASSERT_TRUE(first.ok());
  running.InputMessageID = "om_second";
  auto second = notifier.NotifyWaiting(running);
  ASSERT_TRUE(second.ok());
  ASSERT_EQ(f.fake.Requests(kDelete).size(), 1u);
  out = {first->MessageID, second->MessageID};
}

// A round's answer that comes after a newer card of its session deleted the
// round's running placeholder: it is posted as a card of its own, replying to
// the round's message, without controls, and the newer card stays current.
// The disabled form of the placeholder, or a write to a card found gone in the
// chat, still sends nothing.
TEST(LarkCardNotifier, AnAnswerForADeletedPlaceholderGoesOutAsACardOfItsOwn) {
  Fixture f;
  auto notifier = f.make();
  TwoPlaceholders ids;
  ASSERT_NO_FATAL_FAILURE(SendTwoPlaceholders(f, *notifier, ids));
  ASSERT_TRUE(notifier->CardStateSnapshot().Recalled.contains(ids.first));

  f.fake.ClearRequests();
  auto answer = card("the first round's answer");
  answer.MessageID = ids.first;
  answer.InputMessageID = "om_first";
  answer.UpdateNo = 1;
  answer.Disabled = true;
  auto own = notifier->NotifyWaiting(answer);
  ASSERT_TRUE(own.ok()) << own.error().message();
  EXPECT_FALSE(own->Updated);
  EXPECT_NE(own->MessageID, ids.first);
  auto replies = f.fake.Requests(kReply);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].Path, "/open-apis/im/v1/messages/om_first/reply");
  Json posted = cardOf(replies[0]);
  EXPECT_EQ(posted["body"]["elements"][0]["content"], "the first round's answer");
  EXPECT_FALSE(hasButtons(posted));
  EXPECT_TRUE(tips(f.fake).empty()) << "the round's card is not the current one";
  CardStateData state = notifier->CardStateSnapshot();
  EXPECT_EQ(state.Latest.at(CardStateKey("s1", "oc_1")).MessageID, ids.second);
  EXPECT_TRUE(state.Retired.contains(own->MessageID));
  EXPECT_TRUE(state.Pending.empty());
  EXPECT_TRUE(f.fake.Requests(kDelete).empty()) << "the newer card stays";

  // Written again (a resend of the session), the answer's card is not posted twice:
  // the write names the card it went out as.
  answer.MessageID = own->MessageID;
  ASSERT_TRUE(notifier->NotifyWaiting(answer).ok());
  EXPECT_EQ(f.fake.Requests(kReply).size(), 1u);

  // Only the disabled placeholder, or a card the chat no longer has: nothing.
  f.fake.ClearRequests();
  auto disabled = card(kPlaceholder);
  disabled.MessageID = ids.first;
  disabled.Disabled = true;
  ASSERT_TRUE(notifier->NotifyWaiting(disabled).ok());
  f.fake.Script(kPatch, {FakeReply(200, codeBody(kLarkMessageGoneCode, "gone"))});
  auto update = card("the second round's answer");
  update.MessageID = ids.second;
  EXPECT_FALSE(notifier->NotifyWaiting(update).ok());
  EXPECT_TRUE(notifier->NotifyWaiting(update).ok());
  EXPECT_TRUE(f.fake.Requests(kReply).empty());
  EXPECT_EQ(f.fake.Requests(kPatch).size(), 1u);
}

// Whether a replaced card only said that its round was running is what its
// record says, not what its text reads: an agent may answer in the
// placeholder's very words, and that answer stays in the chat, disabled.
TEST(LarkCardNotifier, AReplacedCardIsDeletedOnlyWhenItsRecordSaysItIsTheUntouchedPlaceholder) {
  struct Case {
    const char* name;
    std::string content;
    bool placeholder;
    int64_t updateNo;
    bool deleted;
  };
  const std::vector<Case> cases = {
      {"the running placeholder", kPlaceholder, true, 0, true},
      {"an answer in the placeholder's words", kPlaceholder, false, 0, false},
      {"the placeholder, updated since", kPlaceholder, true, 1, false},
      {"an answer", "the reply", false, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto notifier = f.make();
    auto first = card(c.content);
    first.Placeholder = c.placeholder;
    first.UpdateNo = c.updateNo;
    auto created = notifier->NotifyWaiting(first);
    ASSERT_TRUE(created.ok()) << created.error().message();
    ASSERT_TRUE(notifier->NotifyWaiting(card("the next round")).ok());
    const auto deletes = f.fake.Requests(kDelete);
    const auto patches = f.fake.Requests(kPatch);
    ASSERT_EQ(deletes.size(), c.deleted ? 1u : 0u);
    ASSERT_EQ(patches.size(), c.deleted ? 0u : 1u);
    EXPECT_EQ(lastSegment((c.deleted ? deletes : patches)[0].Path), created->MessageID);
    if (!c.deleted) {
      const Json disabled = cardOf(patches[0]);
      EXPECT_FALSE(hasButtons(disabled));
      EXPECT_EQ(disabled["body"]["elements"][0]["content"], c.content) << "the card keeps what it said";
    }
    const CardStateData state = notifier->CardStateSnapshot();
    EXPECT_TRUE(state.Retired.contains(created->MessageID));
    EXPECT_EQ(state.Recalled.contains(created->MessageID), c.deleted);
  }
}

// The answer of a round whose placeholder a newer card deleted reaches the
// chat on a card of its own also when it reads like the placeholder; only the
// placeholder's own disabled form, with the same text, sends nothing.
TEST(LarkCardNotifier, AnAnswerInThePlaceholdersWordsForADeletedPlaceholderStillGoesOut) {
  Fixture f;
  auto notifier = f.make();
  TwoPlaceholders ids;
  ASSERT_NO_FATAL_FAILURE(SendTwoPlaceholders(f, *notifier, ids));

  struct Case {
    const char* name;
    bool placeholder;
    bool posted;
  };
  const std::vector<Case> cases = {
      {"the placeholder's disabled form", true, false},
      {"the round's answer", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    f.fake.ClearRequests();
    auto late = card(kPlaceholder);
    late.MessageID = ids.first;
    late.InputMessageID = "om_first";
    late.Disabled = true;
    late.Placeholder = c.placeholder;
    auto r = notifier->NotifyWaiting(late);
    ASSERT_TRUE(r.ok()) << r.error().message();
    auto replies = f.fake.Requests(kReply);
    ASSERT_EQ(replies.size(), c.posted ? 1u : 0u);
    EXPECT_TRUE(f.fake.Requests(kPatch).empty()) << "the deleted card is not written to";
    EXPECT_EQ(r->Updated, !c.posted);
    if (!c.posted) continue;
    EXPECT_EQ(replies[0].Path, "/open-apis/im/v1/messages/om_first/reply");
    const Json posted = cardOf(replies[0]);
    EXPECT_EQ(posted["body"]["elements"][0]["content"], kPlaceholder);
    EXPECT_FALSE(hasButtons(posted));
    EXPECT_NE(r->MessageID, ids.first);
    EXPECT_EQ(notifier->CardStateSnapshot().Latest.at(CardStateKey("s1", "oc_1")).MessageID, ids.second);
  }
}

TEST(LarkCardNotifier, AFailedRetirementStaysPendingUntilTheNextNotification) {
  Fixture f;
  log::SetCaptureForTesting(true);
  auto notifier = f.make();
  auto first = notifier->NotifyWaiting(card("a reply"));
  ASSERT_TRUE(first.ok());
  f.fake.Script(kPatch, {FakeReply(500, "down"), FakeReply(500, "down"), FakeReply(500, "down")});
  auto second = notifier->NotifyWaiting(card("next"));
  ASSERT_TRUE(second.ok()) << "the new card stands even when the old one could not be retired";
  EXPECT_TRUE(notifier->CardStateSnapshot().Pending.contains(first->MessageID));
  EXPECT_NE(log::TakeCapturedForTesting().find("retire old card failed message=" + first->MessageID + ": "),
            std::string::npos);

  // Any session's next notification retires it.
  auto other = card("other session", "oc_2");
  other.SessionID = "s2";
  ASSERT_TRUE(notifier->NotifyWaiting(other).ok());
  EXPECT_TRUE(notifier->CardStateSnapshot().Pending.empty());
  auto patches = f.fake.Requests(kPatch);
  ASSERT_EQ(patches.size(), 4u);
  EXPECT_EQ(lastSegment(patches[3].Path), first->MessageID);
  log::SetCaptureForTesting(false);
}

TEST(LarkCardNotifier, ADeletionOfAMessageAlreadyGoneCountsAsDone) {
  struct Case {
    const char* name;
    std::vector<FakeReply> replies;
    bool pending_after;
  };
  const std::vector<Case> cases = {
      {"gone", {FakeReply(200, codeBody(kLarkMessageGoneCode, "gone"))}, false},
      {"refused", {FakeReply(200, codeBody(230001))}, true},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto notifier = f.make();
    ASSERT_TRUE(notifier->NotifyWaiting(card(kPlaceholder)).ok());
    f.fake.Script(kDelete, c.replies);
    ASSERT_TRUE(notifier->NotifyWaiting(card("reply")).ok());
    EXPECT_EQ(!notifier->CardStateSnapshot().Pending.empty(), c.pending_after) << c.name;
  }
}

TEST(LarkCardNotifier, TheCompletionTipGoesOutOnce) {
  Fixture f;
  auto notifier = f.make();
  auto n = card("done", "");
  n.Completed = true;
  auto r = notifier->NotifyWaiting(n);
  ASSERT_TRUE(r.ok());
  auto sent = tips(f.fake);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(lastSegment(sent[0].Path, 1), r->MessageID);
  Json b = body(sent[0]);
  EXPECT_EQ(b["content"], JsonDump(Json{{"text", "<at user_id=\"ou_dev\"></at> 任务已完成"}}))
      << "a card without a chat mentions the receiver";
  EXPECT_EQ(b["reply_in_thread"], false);
  EXPECT_EQ(b["uuid"], crypto::Hex(crypto::Sha256("cli_a:" + r->MessageID + ":completion")).substr(0, 32));
  EXPECT_TRUE(notifier->CardStateSnapshot().Latest.at(CardStateKey("s1", "")).CompletionTipSent);
  EXPECT_TRUE(r->CompletionTipSent) << "the sender learns it from the answer";

  // The card's next record says what the answer said, as the session's do.
  auto update = card("done, edited", "");
  update.MessageID = r->MessageID;
  update.Completed = true;
  update.CompletionTipSent = r->CompletionTipSent;
  auto patched = notifier->NotifyWaiting(update);
  ASSERT_TRUE(patched.ok());
  EXPECT_EQ(tips(f.fake).size(), 1u) << "not repeated for the same card";
  EXPECT_TRUE(patched->CompletionTipSent);
}

TEST(LarkCardNotifier, CompletionTipRules) {
  struct Case {
    const char* name;
    std::function<void(WaitingNotification&)> set;
    bool mention;
    std::optional<std::string> want_text;  // none: no tip
  };
  const std::vector<Case> cases = {
      {"chat card without mention id", [](auto&) {}, true, "任务已完成"},
      {"chat card with mention id", [](auto& n) { n.MentionOpenID = " ou_x "; }, true,
       "<at user_id=\"ou_x\"></at> 任务已完成"},
      {"mention off", [](auto& n) { n.MentionOpenID = "ou_x"; }, false, "任务已完成"},
      {"running", [](auto& n) { n.Running = true; }, true, std::nullopt},
      {"startup", [](auto& n) { n.Startup = true; }, true, std::nullopt},
      {"bot input", [](auto& n) { n.BotInput = true; }, true, std::nullopt},
      {"suppressed", [](auto& n) { n.SuppressUpdateTip = true; }, true, std::nullopt},
      {"not completed", [](auto& n) { n.Completed = false; }, true, std::nullopt},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto notifier = f.make("ou_dev", c.mention);
    auto n = card();
    n.Completed = true;
    n.TopicRootID = "om_root";
    c.set(n);
    ASSERT_TRUE(notifier->NotifyWaiting(n).ok()) << c.name;
    auto sent = tips(f.fake);
    ASSERT_EQ(sent.size(), c.want_text ? 1u : 0u) << c.name;
    if (!c.want_text) continue;
    EXPECT_EQ(body(sent[0])["content"], JsonDump(Json{{"text", *c.want_text}})) << c.name;
    EXPECT_EQ(body(sent[0])["reply_in_thread"], true) << c.name;
  }
}

TEST(LarkCardNotifier, AFailedTipIsTriedAgainWithTheNextNotificationOfTheCard) {
  Fixture f;
  log::SetCaptureForTesting(true);
  auto notifier = f.make();
  f.fake.Script(kReply, {FakeReply(200, codeBody(99))});
  auto n = card();
  n.Completed = true;
  auto r = notifier->NotifyWaiting(n);
  ASSERT_TRUE(r.ok()) << "the card stands without its tip";
  EXPECT_NE(log::TakeCapturedForTesting().find("send completion tip failed message=" + r->MessageID +
                                               ": lark completion reply API returned code 99: failed"),
            std::string::npos);
  EXPECT_FALSE(notifier->CardStateSnapshot().Latest.begin()->second.CompletionTipSent);
  EXPECT_FALSE(r->CompletionTipSent);
  // The card's next record carries its completion and its tip not yet sent,
  // as the session keeps them.
  auto update = card("edited");
  update.MessageID = r->MessageID;
  update.Completed = true;
  update.CompletionTipSent = r->CompletionTipSent;
  auto patched = notifier->NotifyWaiting(update);
  ASSERT_TRUE(patched.ok());
  EXPECT_EQ(tips(f.fake).size(), 2u);
  EXPECT_TRUE(patched->CompletionTipSent);
  EXPECT_TRUE(notifier->CardStateSnapshot().Latest.begin()->second.CompletionTipSent);
  log::SetCaptureForTesting(false);
}

TEST(LarkCardNotifier, WithoutAReceiverNothingIsSent) {
  Fixture f;
  auto notifier = f.make("");
  EXPECT_FALSE(notifier->Available());
  auto r = notifier->NotifyWaiting(card("x", "oc_1"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "lark notifier is not configured");
  auto running = card();
  running.MessageID = "om_1";
  EXPECT_FALSE(notifier->UpdateWaitingRunning(running, true));
  EXPECT_TRUE(f.fake.Requests().empty());
}

TEST(LarkCardNotifier, RunningMarkersPatchTheCurrentCard) {
  Fixture f;
  auto notifier = f.make();
  auto created = notifier->NotifyWaiting(card("reply"));
  ASSERT_TRUE(created.ok());
  auto n = card("reply");
  n.MessageID = created->MessageID;
  ASSERT_FALSE(notifier->UpdateWaitingRunning(n, true));
  auto patches = f.fake.Requests(kPatch);
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(cardOf(patches[0])["header"]["title"]["content"], "build（Running）");
  EXPECT_TRUE(notifier->CardStateSnapshot().Latest.at(CardStateKey("s1", "oc_1")).Running);
  ASSERT_FALSE(notifier->UpdateWaitingRunning(n, false));
  EXPECT_EQ(cardOf(f.fake.Requests(kPatch).back())["header"]["title"]["content"], "build");
  EXPECT_TRUE(tips(f.fake).empty());

  // A marker for a card without an id makes no request.
  f.fake.ClearRequests();
  ASSERT_FALSE(notifier->UpdateWaitingRunning(card(), true));
  EXPECT_TRUE(f.fake.Requests().empty());
}

TEST(LarkCardNotifier, MarkersOfReplacedCards) {
  Fixture f;
  auto notifier = f.make();
  auto placeholder = notifier->NotifyWaiting(card(kPlaceholder));
  ASSERT_TRUE(placeholder.ok());
  auto replied = notifier->NotifyWaiting(card("reply"));
  ASSERT_TRUE(replied.ok());
  auto current = notifier->NotifyWaiting(card("current"));
  ASSERT_TRUE(current.ok());
  f.fake.ClearRequests();

  auto deleted = card(kPlaceholder);
  deleted.MessageID = placeholder->MessageID;
  ASSERT_FALSE(notifier->UpdateWaitingRunning(deleted, true));
  EXPECT_TRUE(f.fake.Requests().empty()) << "a deleted card gets no request";

  auto old = card("reply");
  old.MessageID = replied->MessageID;
  ASSERT_FALSE(notifier->UpdateWaitingRunning(old, true));
  auto patches = f.fake.Requests(kPatch);
  ASSERT_EQ(patches.size(), 1u);
  Json disabled = cardOf(patches[0]);
  EXPECT_FALSE(hasButtons(disabled));
  EXPECT_EQ(disabled["header"]["title"]["content"], "build") << "a disabled card shows no running state";
  EXPECT_EQ(notifier->CardStateSnapshot().Latest.at(CardStateKey("s1", "oc_1")).MessageID, current->MessageID);
}

TEST(LarkCardNotifier, WithoutAManagerCardsGoToTheDefaultRegistry) {
  Fixture f;
  auto previous = session::DefaultMessageRegistry();
  auto shared = std::make_shared<LarkMessageRegistry>();
  session::SetDefaultMessageRegistry(shared);
  auto notifier = NewLarkAppNotifier("cli_a", "secret-1", "ou_dev", true, f.options());
  auto r = notifier->NotifyWaiting(card());
  session::SetDefaultMessageRegistry(previous);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(shared->Lookup({r->MessageID}).first, "s1");
}

TEST(LarkCardNotifier, InvalidUTF8ContentStillSendsValidJSON) {
  Fixture f;
  auto notifier = f.make();
  auto n = card("bad \xff\xfe bytes \xc3");
  n.Name = "name\x80";
  ASSERT_TRUE(notifier->NotifyWaiting(n).ok());
  auto sends = f.fake.Requests(kSend);
  ASSERT_EQ(sends.size(), 1u);
  Json c = cardOf(sends[0]);
  ASSERT_TRUE(c.is_object());
  EXPECT_NE(c["body"]["elements"][0]["content"].get<std::string>().find("\xef\xbf\xbd"), std::string::npos);
}

// ===== card state across notifiers and restarts =====

// Polls until done holds, for at most 20 s.
bool WaitUntilTrue(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::filesystem::path tempDir() {
  auto dir = std::filesystem::temp_directory_path() /
             ("kivo-cards-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand()));
  std::filesystem::create_directories(dir);
  return dir;
}

// The folder goes even while a notifier's writer, which writes what follows
// a request a moment later, is writing into it.
void removeDir(const std::filesystem::path& dir) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (!ec) return;
  }
  ADD_FAILURE() << "cannot remove " << dir;
}

TEST(LarkCardState, TheFileKeepsTheCardsAcrossARestart) {
  Fixture f;
  auto dir = tempDir();
  const std::string path = (dir / CardStateFileName("cli_a")).string();
  EXPECT_EQ(std::filesystem::path(path).filename(), "cards-636c695f61.json");
  auto notifier = f.make();
  notifier->SetCardStatePath(path);
  auto first = notifier->NotifyWaiting(card("one"));
  ASSERT_TRUE(first.ok());
  auto second = notifier->NotifyWaiting(card("two"));
  ASSERT_TRUE(second.ok());
  // What follows a request that succeeded is written a moment later, or
  // when the service stops.
  notifier->FlushCardState();

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  auto text = ReadFile(path);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->rfind(R"({"Latest":{"s1\u0000oc_1":{"SessionID":"s1")", 0), 0u) << *text;
  EXPECT_EQ(text->back(), '}');

  // A restarted service continues: the old card stays retired.
  auto restarted = f.make();
  restarted->SetCardStatePath(path);
  CardStateData state = restarted->CardStateSnapshot();
  EXPECT_EQ(state.Latest.at(CardStateKey("s1", "oc_1")).MessageID, second->MessageID);
  EXPECT_TRUE(state.Retired.contains(first->MessageID));
  f.fake.ClearRequests();
  auto late = card("late");
  late.MessageID = first->MessageID;
  ASSERT_TRUE(restarted->NotifyWaiting(late).ok());
  ASSERT_EQ(f.fake.Requests(kPatch).size(), 1u);
  EXPECT_FALSE(hasButtons(cardOf(f.fake.Requests(kPatch)[0])));
  removeDir(dir);
}

TEST(LarkCardState, ACorruptFileStartsEmptyAndSaysSo) {
  Fixture f;
  auto dir = tempDir();
  const std::string path = (dir / "cards-x.json").string();
  ASSERT_FALSE(WriteFileAtomically(path, R"({"Latest":{"k":{"UpdateNo":"one"}}})", 0600));
  log::SetCaptureForTesting(true);
  auto notifier = f.make();
  notifier->SetCardStatePath(path);
  EXPECT_TRUE(notifier->CardStateSnapshot().Latest.empty());
  EXPECT_NE(log::TakeCapturedForTesting().find("load card controls state: "), std::string::npos);
  log::SetCaptureForTesting(false);
  // The next notification writes a good file over it.
  ASSERT_TRUE(notifier->NotifyWaiting(card()).ok());
  notifier->FlushCardState();
  auto text = ReadFile(path);
  ASSERT_TRUE(text.ok());
  EXPECT_TRUE(DecodeCardState(*text).ok());
  removeDir(dir);
}

TEST(LarkCardState, WritingTheFileDropsCardsRetiredMoreThanAWeekAgo) {
  Fixture f;
  auto dir = tempDir();
  const std::string path = (dir / CardStateFileName("cli_a")).string();
  auto notifier = f.make();
  notifier->SetCardStatePath(path);
  auto first = notifier->NotifyWaiting(card("one"));
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(notifier->NotifyWaiting(card("two")).ok());
  EXPECT_TRUE(notifier->CardStateSnapshot().Retired.contains(first->MessageID));

  f.clock += kRetiredCardKeep + std::chrono::hours(1);
  auto other = card("other", "oc_2");
  other.SessionID = "s2";
  ASSERT_TRUE(notifier->NotifyWaiting(other).ok());
  EXPECT_FALSE(notifier->CardStateSnapshot().Retired.contains(first->MessageID));
  notifier->FlushCardState();
  auto saved = DecodeCardState(*ReadFile(path));
  ASSERT_TRUE(saved.ok());
  EXPECT_FALSE(saved->Retired.contains(first->MessageID));
  EXPECT_EQ(saved->Latest.size(), 2u) << "current cards are never pruned";
  removeDir(dir);
}

// The file's replacements (an atomic write renames a new file over it),
// counted as the kernel reports them.
class FileReplacements {
 public:
  explicit FileReplacements(const std::filesystem::path& file) : name_(file.filename().string()) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // The new file's creation too: the kernel folds an event into the one
    // before it when both are alike, and a creation always comes between
    // two replacements.
    if (fd_ >= 0) ::inotify_add_watch(fd_, file.parent_path().c_str(), IN_CREATE | IN_MOVED_TO);
  }
  ~FileReplacements() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Watching() const { return fd_ >= 0; }
  size_t Count() {
    alignas(inotify_event) char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        if ((e->mask & IN_MOVED_TO) != 0 && e->len > 0 && name_ == e->name) ++count_;
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    return count_;
  }

 private:
  std::string name_;
  int fd_ = -1;
  size_t count_ = 0;
};

// Every card write that must outlive a kill is in the file before its
// request goes out; what follows a request that succeeded rides along with
// the next such write, so a round of updates costs one write each, not two.
TEST(LarkCardState, EachUpdateWritesTheFileOnceAndTheRestFollowsTogether) {
  Fixture f;
  auto dir = tempDir();
  const std::filesystem::path path = dir / CardStateFileName("cli_a");
  // Nothing is written by the clock: only what the notifications need.
  auto options = f.options();
  options.CardStateWriteDelay = std::chrono::hours(1);
  auto notifier = NewLarkAppNotifier("cli_a", "secret-1", "ou_dev", true, options);
  notifier->SetMessageRegistry(f.registry);
  notifier->SetCardStatePath(path.string());
  FileReplacements writes(path);
  ASSERT_TRUE(writes.Watching());

  auto created = notifier->NotifyWaiting(card("running"));
  ASSERT_TRUE(created.ok());
  constexpr size_t kUpdates = 10;
  for (size_t i = 1; i <= kUpdates; ++i) {
    auto update = card("reply part " + std::to_string(i));
    update.MessageID = created->MessageID;
    update.UpdateNo = static_cast<int64_t>(i);
    // Held: the file names the patch while its request is under way.
    f.fake.HoldNext(kPatch);
    std::thread sending([&] { ASSERT_TRUE(notifier->NotifyWaiting(update).ok()); });
    ASSERT_TRUE(f.fake.WaitForHeld(1, 10s));
    auto during = LoadCardState(path.string());
    EXPECT_EQ(during.first.Pending.at(created->MessageID).Content, update.Content) << i;
    f.fake.ReleaseHeld();
    sending.join();
  }
  notifier->FlushCardState();
  // One write before each request, and at most one after the last.
  EXPECT_LE(writes.Count(), kUpdates + 2);
  EXPECT_GE(writes.Count(), kUpdates + 1);
  auto saved = LoadCardState(path.string());
  ASSERT_FALSE(saved.second);
  EXPECT_TRUE(saved.first.Pending.empty());
  EXPECT_EQ(saved.first.Latest.at(CardStateKey("s1", "oc_1")).Content, "reply part 10");
  removeDir(dir);
}

size_t patchesOf(const FakeLarkPlatform& fake, const std::string& message_id) {
  size_t n = 0;
  for (const auto& r : fake.Requests(kPatch)) n += lastSegment(r.Path) == message_id;
  return n;
}

// A card deleted or recalled in the chat, or one in a chat gone for the bot,
// is done with: one write finds out, and none follows.
TEST(LarkCardState, ACardThePlatformSaysIsGoneIsNotWrittenAgain) {
  const std::vector<int64_t> codes = {kLarkMessageGoneCode, 232009};
  for (int64_t code : codes) {
    SCOPED_TRACE(code);
    Fixture f;
    auto dir = tempDir();
    const std::string path = (dir / CardStateFileName("cli_a")).string();
    auto notifier = f.make();
    notifier->SetCardStatePath(path);

    // Its retirement is answered as gone.
    auto first = notifier->NotifyWaiting(card("a reply"));
    ASSERT_TRUE(first.ok());
    f.fake.Script(kPatch, {FakeReply(200, codeBody(code, "gone"))});
    auto second = notifier->NotifyWaiting(card("round 1"));
    ASSERT_TRUE(second.ok());
    for (int round = 2; round <= 5; ++round) {
      auto other = card("other " + std::to_string(round), "oc_2");
      other.SessionID = "s2";
      ASSERT_TRUE(notifier->NotifyWaiting(other).ok());
    }
    EXPECT_EQ(patchesOf(f.fake, first->MessageID), 1u);
    notifier->FlushCardState();
    auto saved = LoadCardState(path);
    ASSERT_FALSE(saved.second);
    EXPECT_TRUE(saved.first.Pending.empty());

    // An update of the current card is answered as gone: later updates and
    // running markers of it, and its retirement, send nothing to it.
    f.fake.Script(kPatch, {FakeReply(200, codeBody(code, "gone"))});
    auto update = card("round 1, more");
    update.MessageID = second->MessageID;
    EXPECT_FALSE(notifier->NotifyWaiting(update).ok());
    EXPECT_TRUE(notifier->NotifyWaiting(update).ok());
    EXPECT_FALSE(notifier->UpdateWaitingRunning(update, true));
    ASSERT_TRUE(notifier->NotifyWaiting(card("round 2")).ok());
    EXPECT_EQ(patchesOf(f.fake, second->MessageID), 1u);
    EXPECT_TRUE(f.fake.Requests(kDelete).empty());
    notifier->FlushCardState();
    saved = LoadCardState(path);
    EXPECT_TRUE(saved.first.Pending.empty());
    removeDir(dir);
  }
}

// A deleted session leaves nothing in the file: neither its current card
// (with the reply text) nor a retirement still to be sent.
TEST(LarkCardState, ADeletedSessionsCardsLeaveTheFile) {
  Fixture f;
  auto dir = tempDir();
  session::ManagerOptions o;
  o.RecoveryBaseDir = dir.string();
  o.IsolatedMessageRegistry = f.registry;
  auto manager = session::NewManager(nullptr, nullptr, o);
  auto notifier = f.make();
  manager->SetNotifier(notifier);
  const std::string path = (dir / CardStateFileName("cli_a")).string();

  auto gone = card("secret reply of the deleted session");
  gone.SessionID = "sess-9";
  ASSERT_TRUE(notifier->NotifyWaiting(gone).ok());
  // Down for this retirement and for the one the next notification tries.
  f.fake.Script(kPatch, std::vector<FakeReply>(6, FakeReply(500, "down")));
  gone.Content = "its next round";
  ASSERT_TRUE(notifier->NotifyWaiting(gone).ok());
  auto kept = card("reply of a live session", "oc_2");
  kept.SessionID = "sess-10";
  ASSERT_TRUE(notifier->NotifyWaiting(kept).ok());
  ASSERT_FALSE(notifier->CardStateSnapshot().Pending.empty()) << "the failed retirement waits";

  ASSERT_FALSE(manager->DeleteSession(Context::Background(), "sess-9"));
  auto text = ReadFile(path);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->find("sess-9"), std::string::npos) << *text;
  EXPECT_EQ(text->find("secret reply"), std::string::npos);
  auto saved = DecodeCardState(*text);
  ASSERT_TRUE(saved.ok());
  EXPECT_TRUE(saved->Pending.empty());
  ASSERT_EQ(saved->Latest.size(), 1u);
  EXPECT_EQ(saved->Latest.begin()->second.SessionID, "sess-10");
  manager->Shutdown();
  removeDir(dir);
}

// Every session and chat a card went to has a send lock; a deleted session's go.
TEST(LarkCardState, ADeletedSessionsSendLocksGo) {
  Fixture f;
  auto notifier = f.make();
  for (const char* sid : {"sess-1", "sess-2"}) {
    for (const char* chat : {"oc_1", "oc_2"}) {
      auto n = card("a reply", chat);
      n.SessionID = sid;
      ASSERT_TRUE(notifier->NotifyWaiting(n).ok());
    }
  }
  ASSERT_EQ(notifier->SendLockCountForTesting(), 4u);
  notifier->ForgetSession("sess-1");
  EXPECT_EQ(notifier->SendLockCountForTesting(), 2u);
  notifier->ForgetSession("sess-1");
  EXPECT_EQ(notifier->SendLockCountForTesting(), 2u);
  notifier->ForgetSession("sess-2");
  EXPECT_EQ(notifier->SendLockCountForTesting(), 0u);
}

// A create left pending by a process that ended, whose chat is gone for the
// bot (or whose message replied to was deleted): one try finds out, and it is
// dropped, never sent again with later cards.
TEST(LarkCardState, APendingCreateAnsweredAsGoneIsDropped) {
  struct Case {
    const char* name;
    const char* route;
    std::string input;
    int64_t code;
  };
  const std::vector<Case> cases = {
      {"the chat was dissolved", kSend, "", 232009},
      {"the bot left the chat", kSend, "", 230002},
      {"the input was deleted", kReply, "om_in", kLarkMessageGoneCode},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto dir = tempDir();
    const std::string path = (dir / CardStateFileName("cli_a")).string();
    CardStateData left;
    auto pending = card("the reply being created");
    pending.InputMessageID = c.input;
    left.Pending["0123456789abcdef0123456789abcdef"] = pending;
    ASSERT_FALSE(SaveCardState(path, left, f.clock));
    auto notifier = f.make();
    notifier->SetCardStatePath(path);
    f.fake.Script(c.route, {FakeReply(200, codeBody(c.code, "gone"))});
    ASSERT_TRUE(notifier->NotifyWaiting(card("the next round")).ok());
    ASSERT_TRUE(notifier->NotifyWaiting(card("the round after")).ok());
    EXPECT_EQ(f.fake.Requests(c.route).size() + (c.route == kReply ? f.fake.Requests(kSend).size() : 0), 3u)
        << "one try of the pending create, then the two cards";
    EXPECT_TRUE(notifier->CardStateSnapshot().Pending.empty());
    // The drop is written with the state's next write, or when the service stops.
    notifier->FlushCardState();
    auto saved = LoadCardState(path);
    ASSERT_FALSE(saved.second);
    EXPECT_TRUE(saved.first.Pending.empty());
    removeDir(dir);
  }
}

TEST(LarkCardState, NoPathNoFile) {
  Fixture f;
  auto dir = tempDir();
  auto notifier = f.make();
  ASSERT_TRUE(notifier->NotifyWaiting(card()).ok());
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  removeDir(dir);
}

TEST(LarkCardState, ANotifierOfTheSameAppTakesOverTheState) {
  Fixture f;
  auto dir = tempDir();
  session::ManagerOptions o;
  o.RecoveryBaseDir = dir.string();
  auto manager = session::NewManager(nullptr, nullptr, o);
  auto first = f.make();
  manager->SetNotifier(first);
  auto created = first->NotifyWaiting(card("one"));
  ASSERT_TRUE(created.ok());
  EXPECT_TRUE(std::filesystem::exists(dir / "cards-636c695f61.json"));

  auto same = f.make();
  manager->SetNotifier(same);
  EXPECT_TRUE(same->SharesCardStateWith(*first));
  auto next = same->NotifyWaiting(card("two"));
  ASSERT_TRUE(next.ok());
  EXPECT_TRUE(first->CardStateSnapshot().Retired.contains(created->MessageID)) << "one state, seen by both";

  auto other = f.make("ou_dev", true, "secret-2");
  EXPECT_FALSE(other->SameApp(*same));
  manager->SetNotifier(other);
  EXPECT_FALSE(other->SharesCardStateWith(*same));
  // With other credentials the state comes from the file, not from memory.
  EXPECT_EQ(other->CardStateSnapshot().Latest.at(CardStateKey("s1", "oc_1")).MessageID, next->MessageID);
  manager->Shutdown();
  removeDir(dir);
}

// A card notifier of another class: the same app id, and it says it is the
// same app.
class OtherClassCards final : public session::LarkCardNotifier {
 public:
  std::string AppID() const override { return "cli_a"; }
  bool SameApp(const session::LarkCardNotifier&) const override { return true; }
  void SetMessageRegistry(std::shared_ptr<session::MessageRegistry>) override {}
  void SetCardStatePath(const std::string&) override {}
  void TakeOverCardState(session::LarkCardNotifier&) override {}
};

TEST(LarkCardState, OnlyANotifierOfThisClassWithTheSameIdAndSecretIsTheSameApp) {
  Fixture f;
  auto notifier = f.make();
  OtherClassCards otherClass;
  struct Case {
    const char* name;
    const session::LarkCardNotifier* other;
    bool same;
  };
  auto sameApp = f.make("ou_other", false);
  auto otherSecret = f.make("ou_dev", true, "secret-2");
  auto secretPrefix = f.make("ou_dev", true, "secret-");
  auto otherID = NewLarkAppNotifier("cli_b", "secret-1", "ou_dev", true, f.options());
  const std::vector<Case> cases = {
      {"the same app id and secret", sameApp.get(), true},
      {"another secret", otherSecret.get(), false},
      {"a prefix of the secret", secretPrefix.get(), false},
      {"another app id", otherID.get(), false},
      {"a notifier of another class", &otherClass, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(notifier->SameApp(*c.other), c.same);
  }

  // Nor has a notifier of another class any card state to hand over.
  auto created = notifier->NotifyWaiting(card("one"));
  ASSERT_TRUE(created.ok());
  notifier->TakeOverCardState(otherClass);
  EXPECT_EQ(notifier->CardStateSnapshot().Latest.at(CardStateKey("s1", "oc_1")).MessageID, created->MessageID);
}

// What a process killed in the middle of a card's request leaves: the state
// file as it was while the request was under way. The next process sends the
// pending write again: a create under the key it was first sent with, so
// the platform (which carried out the first) posts no second card; a patch
// with the same card.
TEST(LarkCardState, ACardBeingSentWhenTheProcessEndedIsSentAgainByTheNextOne) {
  struct Case {
    const char* name;
    const char* route;
    bool patch;
  };
  const std::vector<Case> cases = {{"a reply card's create", kReply, false}, {"a card's patch", kPatch, true}};
  for (const auto& c : cases) {
    Fixture f;
    auto dir = tempDir();
    const std::string path = (dir / CardStateFileName("cli_a")).string();
    auto notifier = f.make();
    notifier->SetCardStatePath(path);
    auto n = card("the agent's reply");
    n.InputMessageID = "om_in";
    if (c.patch) {
      auto placeholder = card(kPlaceholder);
      placeholder.InputMessageID = "om_in";
      placeholder.Running = true;
      auto created = notifier->NotifyWaiting(placeholder);
      ASSERT_TRUE(created.ok()) << c.name;
      n.MessageID = created->MessageID;
      n.UpdateNo = 1;
    }
    f.fake.ClearRequests();
    f.fake.HoldNext(c.route);
    std::thread sending([&] { (void)notifier->NotifyWaiting(n); });  // its outcome is the platform's record
    ASSERT_TRUE(f.fake.WaitForHeld(1, 10s)) << c.name;
    auto left = ReadFile(path);
    f.fake.ReleaseHeld();
    sending.join();
    ASSERT_TRUE(left.ok()) << c.name;
    const RecordedRequest first = f.fake.Requests(c.route).at(0);

    auto restartedDir = tempDir();
    const std::string restartedPath = (restartedDir / CardStateFileName("cli_a")).string();
    ASSERT_FALSE(WriteFileAtomically(restartedPath, *left, 0600)) << c.name;
    auto restarted = f.make();
    restarted->SetCardStatePath(restartedPath);
    ASSERT_EQ(restarted->CardStateSnapshot().Pending.size(), 1u) << c.name << ": " << *left;
    restarted->StartPendingResend();
    ASSERT_TRUE(f.fake.WaitForRequests(c.route, 2, 10s)) << c.name;
    const RecordedRequest again = f.fake.Requests(c.route).at(1);
    EXPECT_EQ(again.Path, first.Path) << c.name;
    EXPECT_EQ(cardOf(again), cardOf(first)) << c.name;
    std::string id = n.MessageID;
    if (!c.patch) {
      EXPECT_EQ(body(again)["uuid"], body(first)["uuid"]) << c.name;
      size_t posted = 0;
      for (const auto& m : f.fake.CreatedMessages()) posted += m.UUID == body(first)["uuid"] ? 1 : 0;
      EXPECT_EQ(posted, 1u) << c.name << ": the chat got the card once";
      id = f.fake.CreatedMessages().back().MessageID;
    }
    // The resent card is the session's current one, and nothing is left pending.
    ASSERT_TRUE(WaitUntilTrue([&] { return restarted->CardStateSnapshot().Pending.empty(); })) << c.name;
    EXPECT_EQ(restarted->CardStateSnapshot().Latest.at(CardStateKey("s1", "oc_1")).MessageID, id) << c.name;
    EXPECT_EQ(f.registry->Lookup({id}).first, "s1") << c.name;
    restarted.reset();
    auto saved = DecodeCardState(*ReadFile(restartedPath));
    ASSERT_TRUE(saved.ok()) << c.name;
    EXPECT_TRUE(saved->Pending.empty()) << c.name;
    // The first notifier's last changes are written before its folder goes.
    notifier->FlushCardState();
    removeDir(dir);
    removeDir(restartedDir);
  }
}

// What a process killed while it patched a reply into a card leaves: the
// card as the session's current one, and its patch pending.
std::filesystem::path pendingPatchFile(const std::filesystem::path& dir, const WaitingNotification& reply) {
  CardStateData data;
  WaitingNotification placeholder = reply;
  placeholder.Content = kPlaceholder;
  placeholder.Placeholder = true;
  placeholder.Running = true;
  placeholder.UpdateNo = 0;
  data.Latest[CardStateKey(reply.SessionID, reply.ChatID)] = placeholder;
  data.Pending[reply.MessageID] = reply;
  const auto path = dir / CardStateFileName("cli_a");
  EXPECT_FALSE(SaveCardState(path.string(), data, std::chrono::system_clock::now()));
  return path;
}

WaitingNotification pendingReply() {
  WaitingNotification n = card("the agent's reply");
  n.InputMessageID = "om_in";
  n.MessageID = "om_card";
  n.UpdateNo = 1;
  return n;
}

// The patches of the pending reply's card that carry this text.
std::vector<RecordedRequest> cardPatchesWith(const FakeLarkPlatform& fake, const std::string& content) {
  std::vector<RecordedRequest> out;
  for (const auto& r : fake.Requests(kPatch)) {
    if (r.Path == "/open-apis/im/v1/messages/om_card" && r.Body.find(content) != std::string::npos) out.push_back(r);
  }
  return out;
}

// A pending write whose resend failed is sent again after the resend delay,
// without waiting for another notification.
TEST(LarkCardState, APendingWriteWhoseResendFailedIsSentAgainAfterTheResendDelay) {
  Fixture f;
  auto dir = tempDir();
  const auto path = pendingPatchFile(dir, pendingReply());
  f.fake.Script(kPatch, {FakeReply(400, codeBody(230020, "refused"))});
  LarkAppNotifierOptions o = f.options();
  o.CardTiming.resendDelays = {20ms, 20ms, 20ms};
  auto restarted = NewLarkAppNotifier("cli_a", "secret-1", "ou_dev", true, o);
  restarted->SetMessageRegistry(f.registry);
  restarted->SetCardStatePath(path.string());
  restarted->StartPendingResend();
  ASSERT_TRUE(WaitUntilTrue([&] { return cardPatchesWith(f.fake, "the agent's reply").size() >= 2; }))
      << "the refused resend is tried again";
  ASSERT_TRUE(WaitUntilTrue([&] { return restarted->CardStateSnapshot().Pending.empty(); }));
  EXPECT_EQ(restarted->CardStateSnapshot().Latest.at(CardStateKey("s1", "oc_1")).Content, "the agent's reply");
  restarted.reset();
  removeDir(dir);
}

// At start the settings of the bot replace the notifier its runtime was
// built with: the new notifier takes over the card state and, with it, the
// resend of the writes the previous process left pending, while the one it
// replaced stops resending.
TEST(LarkCardState, ANotifierThatTakesOverTheStateResendsThePendingWrites) {
  Fixture f;
  auto dir = tempDir();
  (void)pendingPatchFile(dir, pendingReply());
  // The first notifier reaches no platform: its resend fails and leaves the write pending.
  std::atomic<int> firstSends{0};
  LarkAppNotifierOptions unreachable = f.options();
  unreachable.Schedule.Send = [&](const HttpRequest&) -> Result<HttpResponse> {
    ++firstSends;
    return Error::New("connection refused");
  };
  auto first = NewLarkAppNotifier("cli_a", "secret-1", "ou_dev", true, unreachable);
  session::ManagerOptions mo;
  mo.RecoveryBaseDir = dir.string();
  mo.Notifier = first;
  auto manager = session::NewManager(nullptr, nullptr, std::move(mo));
  first->StartPendingResend();
  ASSERT_TRUE(WaitUntilTrue([&] { return firstSends.load() >= kRetryAttempts; }));
  std::weak_ptr<LarkAppNotifier> firstAlive = first;
  first.reset();

  LarkAppNotifierOptions o = f.options();
  o.CardTiming.resendDelays = {20ms, 20ms, 20ms};
  auto next = NewLarkAppNotifier("cli_a", "secret-1", "ou_dev", true, o);
  manager->SetNotifier(next);
  EXPECT_TRUE(firstAlive.expired()) << "the replaced notifier ended with its resend";
  const int sentByFirst = firstSends.load();
  ASSERT_TRUE(WaitUntilTrue([&] { return !cardPatchesWith(f.fake, "the agent's reply").empty(); }))
      << "the new notifier resends the pending patch";
  ASSERT_TRUE(WaitUntilTrue([&] { return next->CardStateSnapshot().Pending.empty(); }));
  EXPECT_EQ(cardPatchesWith(f.fake, "the agent's reply").size(), 1u);
  EXPECT_EQ(firstSends.load(), sentByFirst);
  manager->Shutdown();
  next->FlushCardState();
  removeDir(dir);
}

// A round still running when the process ended never gets its answer: the
// agent ended with the process. The next start patches its running card once
// to say so (below whatever it showed, controls kept), also when the card was
// still being created; a later start says nothing more.
TEST(LarkCardState, ARoundStillRunningWhenTheProcessEndedIsToldOnceByTheNextStart) {
  const std::string told = "Kivo 服务已重启，这条消息的回复没有送达，请重新发送。";
  struct Case {
    const char* name;
    std::string shown;  // what the running card showed
    bool creating;      // its create was under way at the end
    std::string says;   // what its card says afterwards
  };
  const std::vector<Case> cases = {
      {"the running placeholder", kPlaceholder, false, told},
      {"a card marked running again", "half an answer", false, "half an answer\n\n" + told},
      {"a running card being created", kPlaceholder, true, told},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto dir = tempDir();
    const std::string path = (dir / CardStateFileName("cli_a")).string();
    std::string left;
    {
      auto before = f.make();
      before->SetCardStatePath(path);
      auto running = card(c.shown);
      running.InputMessageID = "om_in";
      running.Running = c.shown == kPlaceholder;
      if (c.creating) {
        f.fake.HoldNext(kReply);
        std::thread sending([&] { (void)before->NotifyWaiting(running); });
        ASSERT_TRUE(f.fake.WaitForHeld(1, 10s));
        left = *ReadFile(path);
        f.fake.ReleaseHeld();
        sending.join();
      } else {
        auto created = before->NotifyWaiting(running);
        ASSERT_TRUE(created.ok());
        if (!running.Running) {
          running.MessageID = created->MessageID;
          ASSERT_FALSE(before->UpdateWaitingRunning(running, true));
        }
        before->FlushCardState();
        left = *ReadFile(path);
      }
      ASSERT_TRUE(WaitUntilTrue([&] { return before->CardStateSnapshot().Pending.empty(); }));
      before->FlushCardState();
    }
    ASSERT_FALSE(WriteFileAtomically(path, left, 0600));
    const std::string id = f.fake.CreatedMessages().at(0).MessageID;
    auto sayings = [&] {
      std::vector<Json> out;
      for (const auto& r : f.fake.Requests(kPatch)) {
        if (lastSegment(r.Path) == id && JsonDump(cardOf(r)).find(told) != std::string::npos) out.push_back(cardOf(r));
      }
      return out;
    };
    for (int start = 1; start <= 2; ++start) {
      auto restarted = f.make();
      restarted->SetCardStatePath(path);
      restarted->StartPendingResend();
      ASSERT_TRUE(WaitUntilTrue([&] { return restarted->CardStateSnapshot().Pending.empty() && !sayings().empty(); }))
          << "start " << start;
      restarted->FlushCardState();
      ASSERT_EQ(sayings().size(), 1u) << "start " << start;
      const WaitingNotification kept = restarted->CardStateSnapshot().Latest.at(CardStateKey("s1", "oc_1"));
      EXPECT_EQ(kept.MessageID, id);
      EXPECT_FALSE(kept.Running);
      EXPECT_EQ(kept.Content, c.says);
    }
    const Json card = sayings().at(0);
    const std::string text = JsonDump(card);
    EXPECT_EQ(text.find(kPlaceholder), std::string::npos) << text;
    if (c.shown != kPlaceholder) {
      EXPECT_LT(text.find(c.shown), text.find(told)) << text;
    }
    EXPECT_TRUE(hasButtons(card));
    EXPECT_EQ(f.fake.CreatedMessages().size(), 1u) << "no second card";
    EXPECT_TRUE(tips(f.fake).empty());
    removeDir(dir);
  }
}

// A card-state file written before records said which card is a
// placeholder: its records are read by their text, as they were then. A file
// of the newer form is taken at its word. Either way the running placeholder
// of a round the restart cut short says so with the restart's text alone and
// is deleted once a newer card replaces it; an answer in the placeholder's
// words keeps them, the restart told below, and is disabled, not deleted.
TEST(LarkCardState, AnOlderFileSaysByTheTextWhichCardIsAPlaceholder) {
  const std::string told = "Kivo 服务已重启，这条消息的回复没有送达，请重新发送。";
  struct Case {
    const char* name;
    bool older;        // the file's record has no Placeholder member
    bool placeholder;  // the record's member where it has one
    bool deleted;      // once a newer card replaces it
    std::string says;  // once the restart told its round was cut short
  };
  const std::vector<Case> cases = {
      {"an older file: the running text", true, false, true, told},
      {"a newer file: the placeholder", false, true, true, told},
      {"a newer file: an answer in the placeholder's words", false, false, false,
       std::string(kPlaceholder) + "\n\n" + told},
  };
  const std::string key = CardStateKey("s1", "oc_1");
  // The file with the card of s1 in oc_1, running or not.
  auto writeFile = [&](const Case& c, const std::string& path, bool running) {
    CardStateData data;
    WaitingNotification kept = card(kPlaceholder);
    kept.MessageID = "om_card";
    kept.InputMessageID = "om_in";
    kept.Running = running;
    kept.Placeholder = c.placeholder;
    data.Latest[key] = kept;
    Json file = *JsonParse(EncodeCardState(data));
    if (c.older) file["Latest"][key].erase("Placeholder");
    ASSERT_EQ(file["Latest"][key].contains("Placeholder"), !c.older);
    ASSERT_FALSE(WriteFileAtomically(path, JsonDump(file), 0600));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The round was running when the process ended.
      Fixture f;
      auto dir = tempDir();
      const std::string path = (dir / CardStateFileName("cli_a")).string();
      ASSERT_NO_FATAL_FAILURE(writeFile(c, path, true));
      auto restarted = f.make();
      restarted->SetCardStatePath(path);
      restarted->StartPendingResend();
      auto sayings = [&] {
        std::vector<Json> out;
        for (const auto& r : f.fake.Requests(kPatch)) {
          if (lastSegment(r.Path) == "om_card" && JsonDump(cardOf(r)).find(told) != std::string::npos) {
            out.push_back(cardOf(r));
          }
        }
        return out;
      };
      ASSERT_TRUE(WaitUntilTrue([&] { return restarted->CardStateSnapshot().Pending.empty() && !sayings().empty(); }));
      ASSERT_EQ(sayings().size(), 1u);
      const std::string text = JsonDump(sayings()[0]);
      if (c.says == told) {
        EXPECT_EQ(text.find(kPlaceholder), std::string::npos) << text;
      } else {
        EXPECT_LT(text.find(kPlaceholder), text.find(told)) << text;
      }
      const WaitingNotification now = restarted->CardStateSnapshot().Latest.at(key);
      EXPECT_EQ(now.Content, c.says);
      EXPECT_FALSE(now.Placeholder) << "it says the restart now";
      restarted->FlushCardState();
      restarted.reset();
      removeDir(dir);
    }
    {
      // The card was current when the process ended; the next one replaces it.
      Fixture f;
      auto dir = tempDir();
      const std::string path = (dir / CardStateFileName("cli_a")).string();
      ASSERT_NO_FATAL_FAILURE(writeFile(c, path, false));
      auto restarted = f.make();
      restarted->SetCardStatePath(path);
      ASSERT_TRUE(restarted->NotifyWaiting(card("the next round")).ok());
      const auto deletes = f.fake.Requests(kDelete);
      ASSERT_EQ(deletes.size(), c.deleted ? 1u : 0u);
      std::vector<RecordedRequest> disabled;
      for (const auto& r : f.fake.Requests(kPatch)) {
        if (lastSegment(r.Path) == "om_card") disabled.push_back(r);
      }
      ASSERT_EQ(disabled.size(), c.deleted ? 0u : 1u);
      if (c.deleted) {
        EXPECT_EQ(lastSegment(deletes[0].Path), "om_card");
      } else {
        EXPECT_FALSE(hasButtons(cardOf(disabled[0])));
        EXPECT_EQ(cardOf(disabled[0])["body"]["elements"][0]["content"], kPlaceholder);
      }
      EXPECT_EQ(restarted->CardStateSnapshot().Recalled.contains("om_card"), c.deleted);
      restarted->FlushCardState();
      restarted.reset();
      removeDir(dir);
    }
  }
}

// A card created before a restart, written to by a session that started
// again and holds none of the card's origin: the record takes the origin from
// the card the file kept, so the card's tip is neither lost nor repeated and
// the card keeps its reply target and mention. A record that says nothing of
// a forgotten origin is sent as it is.
TEST(LarkCardState, ACardFromBeforeARestartTakesItsForgottenOriginFromTheFile) {
  struct Case {
    const char* name;
    bool tipFailedBefore;
    bool marker;     // a running marker rather than a patch
    bool forgotten;  // the record says its session holds no origin of the card
    bool wantTip;    // a tip goes out after the restart
  };
  const std::vector<Case> cases = {
      {"the tip went out before the restart: not again", false, false, true, false},
      {"the tip failed before the restart: now, to the mention, in the topic", true, false, true, true},
      {"a running marker", false, true, true, false},
      {"a record not marked forgotten", false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto dir = tempDir();
    const std::string path = (dir / CardStateFileName("cli_a")).string();
    std::string id;
    {
      auto previous = f.make();
      previous->SetCardStatePath(path);
      auto first = card("working");
      first.InputMessageID = "om_in";
      first.TopicRootID = "om_root";
      first.MentionOpenID = "ou_x";
      auto created = previous->NotifyWaiting(first);
      ASSERT_TRUE(created.ok()) << created.error().message();
      id = created->MessageID;
      if (c.tipFailedBefore) {
        f.fake.Script(kReply, {FakeReply(200, codeBody(99))});
      }
      auto done = first;
      done.Content = "done";
      done.MessageID = id;
      done.Completed = true;
      auto finished = previous->NotifyWaiting(done);
      ASSERT_TRUE(finished.ok());
      ASSERT_EQ(finished->CompletionTipSent, !c.tipFailedBefore);
      previous->FlushCardState();
    }
    f.fake.ClearRequests();

    auto restarted = f.make();
    restarted->SetCardStatePath(path);
    // All the new session knows of the card: its id, from the card's action.
    auto later = card("done, edited");
    later.MessageID = id;
    later.OriginForgotten = c.forgotten;
    if (c.marker) {
      ASSERT_FALSE(restarted->UpdateWaitingRunning(later, true));
    } else {
      auto patched = restarted->NotifyWaiting(later);
      ASSERT_TRUE(patched.ok()) << patched.error().message();
      EXPECT_EQ(patched->CompletionTipSent, c.forgotten);
    }

    auto patches = f.fake.Requests(kPatch);
    ASSERT_EQ(patches.size(), 1u);
    EXPECT_EQ(lastSegment(patches[0].Path), id);
    auto sent = tips(f.fake);
    ASSERT_EQ(sent.size(), c.wantTip ? 1u : 0u);
    if (c.wantTip) {
      EXPECT_EQ(lastSegment(sent[0].Path, 1), id);
      EXPECT_EQ(body(sent[0])["content"], JsonDump(Json{{"text", "<at user_id=\"ou_x\"></at> 任务已完成"}}));
      EXPECT_EQ(body(sent[0])["reply_in_thread"], true);
    }
    const WaitingNotification kept = restarted->CardStateSnapshot().Latest.at(CardStateKey("s1", "oc_1"));
    EXPECT_EQ(kept.MessageID, id);
    EXPECT_EQ(kept.Content, "done, edited");
    EXPECT_EQ(kept.Running, c.marker);
    EXPECT_EQ(kept.InputMessageID, c.forgotten ? "om_in" : "");
    EXPECT_EQ(kept.TopicRootID, c.forgotten ? "om_root" : "");
    EXPECT_EQ(kept.MentionOpenID, c.forgotten ? "ou_x" : "");
    EXPECT_EQ(kept.Completed, c.forgotten);
    EXPECT_EQ(kept.CompletionTipSent, c.forgotten);
    restarted->FlushCardState();
    removeDir(dir);
  }
}

// Two sessions' cards go out side by side: while the platform holds the
// first session's create, the second session's card reaches it.
TEST(LarkCardNotifier, TwoSessionsCardsDoNotWaitForEachOther) {
  Fixture f;
  auto notifier = f.make();
  ASSERT_TRUE(notifier->NotifyWaiting(card("warm-up", "oc_0")).ok());  // a token is cached
  f.fake.ClearRequests();
  f.fake.HoldNext(kSend);
  std::thread first([&] { EXPECT_TRUE(notifier->NotifyWaiting(card("first session", "oc_1")).ok()); });
  ASSERT_TRUE(f.fake.WaitForHeld(1, 10s));
  auto other = card("second session", "oc_2");
  other.SessionID = "s2";
  std::thread second([&] { EXPECT_TRUE(notifier->NotifyWaiting(other).ok()); });
  const bool reached = f.fake.WaitForRequests(kSend, 2, 10s);
  f.fake.ReleaseHeld();
  first.join();
  second.join();
  ASSERT_TRUE(reached) << "the second session's card waited for the first one's answer";
  auto sends = f.fake.Requests(kSend);
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(body(sends[0])["receive_id"], "oc_1");
  EXPECT_EQ(body(sends[1])["receive_id"], "oc_2");
  EXPECT_TRUE(f.fake.Requests(kToken).empty()) << "a create uses the cached token";
  EXPECT_EQ(notifier->CardStateSnapshot().Latest.size(), 3u);
}

// A receiver that only creates cards: every other card operation keeps the
// interface's default.
class CreateOnlyReceiver final : public session::WaitingNotifier {
 public:
  bool Available() const override { return true; }
  Result<session::WaitingNotificationResult> NotifyWaiting(const WaitingNotification& n) override {
    ++creates;
    session::WaitingNotificationResult r;
    r.MessageID = n.MessageID.empty() ? "om_plain" : n.MessageID;
    return r;
  }
  int creates = 0;
};

// The session reaches every notifier through the one card interface: a
// marker goes to the platform where the notifier switches markers, and the
// set-up side is found only on the Feishu/Lark notifier.
TEST(CardInterface, EachNotifierAnswersEveryCardOperation) {
  Fixture f;
  auto dir = tempDir();
  const std::string path = (dir / CardStateFileName("cli_a")).string();
  auto lark = f.make();
  lark->SetCardStatePath(path);
  auto plain = std::make_shared<CreateOnlyReceiver>();
  struct Case {
    const char* name;
    std::shared_ptr<session::WaitingNotifier> notifier;
    bool marks;
    size_t patches;  // requests the marker makes on the platform
    session::LarkCardNotifier* setup;
  };
  const std::vector<Case> cases = {
      {"create-only receiver", plain, false, 0, nullptr},
      {"feishu/lark notifier", lark, true, 1, lark.get()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    f.fake.ClearRequests();
    session::WaitingNotifier& notifier = *c.notifier;
    auto created = notifier.NotifyWaiting(card("reply"));
    ASSERT_TRUE(created.ok());
    EXPECT_EQ(notifier.MarksRunning(), c.marks);
    auto marker = card("reply");
    marker.MessageID = created->MessageID;
    EXPECT_EQ(static_cast<bool>(notifier.UpdateWaitingRunning(marker, true)), !c.marks);
    EXPECT_EQ(f.fake.Requests(kPatch).size(), c.patches);
    EXPECT_EQ(notifier.LarkCards(), c.setup);
    if (auto* setup = notifier.LarkCards()) {
      // The set-up side writes the card-state file on request.
      setup->FlushCardState();
      auto saved = LoadCardState(path);
      ASSERT_FALSE(saved.second);
      EXPECT_TRUE(saved.first.Latest.at(CardStateKey("s1", "oc_1")).Running);
    }
  }
  EXPECT_EQ(plain->creates, 1);
  auto refused = plain->UpdateWaitingRunning(card(), false);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused.message(), "the notifier does not switch running markers");
  removeDir(dir);
}

}  // namespace
}  // namespace kivo::lark
