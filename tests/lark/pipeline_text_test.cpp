/*
 * Checks how incoming chat text is cut, filtered and recognised, how a route context is read from
 * an event, and how repeats are refused and inputs queued per session. The text and route helpers
 * mostly run through tables of independent cases. LarkSeenMessages and LarkInputQueue keep state
 * between calls, so the steps in their tests build on one another and their order matters. The
 * duplicate check takes the time as an argument, which lets ten minutes go by without waiting.
 */
#include <gtest/gtest.h>

#include "lark/input_queue.h"
#include "lark/pipeline_text.h"
#include "lark/route_context.h"
#include "lark/seen_messages.h"

namespace kivo::lark {
namespace {

using namespace std::chrono_literals;
using Pieces = std::vector<std::string>;

// Only the ASCII bar can be escaped: in a\|b the backslash goes and the bar stays, while before a
// full-width bar both characters stay and no cut is made. Pieces are trimmed and blank ones
// dropped, so a text of bars alone gives an empty list.
TEST(PipelineText, SplitLarkPipelineCutsAtBarsAndKeepsEscapedOnes) {
  struct Case {
    const char* name;
    std::string text;
    Pieces want;
  };
  // Some literals are broken in two because a hex escape takes in every hex digit after it:
  // without the break, the b after \xB1 would belong to the escape.
  const std::vector<Case> cases = {
      {"one piece", "  echo hi  ", {"echo hi"}},
      {"bar and full-width bar", "a | b \xEF\xBD\x9C c", {"a", "b", "c"}},
      {"presentation and half-width forms", "a\xEF\xB8\xB1" "b\xEF\xBF\xA8" "c", {"a", "b", "c"}},
      {"escaped bar is a character", "grep a\\|b file", {"grep a|b file"}},
      {"backslash before a wide bar stays and does not split", "a\\\xEF\xBD\x9C" "b", {"a\\\xEF\xBD\x9C" "b"}},
      {"backslash before another character stays", "C:\\dir | x", {"C:\\dir", "x"}},
      {"backslash at the very end stays", "end\\", {"end\\"}},
      {"bars and blanks only", " | \xEF\xBD\x9C |  ", {}},
      {"empty pieces are dropped", "a||b|", {"a", "b"}},
      {"empty text", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SplitLarkPipeline(c.text), c.want);
  }
}

// The prefix is trimmed, a blank one ignores nothing, and case counts. A leading mention tag is
// skipped before the prefix is looked for, but ordinary words in front of it are not. A bare /i
// has nothing after it and is let through.
TEST(PipelineText, TheIgnorePrefixNeedsWhiteSpaceAfterIt) {
  struct Case {
    std::string text, prefix;
    bool ignored;
  };
  const std::vector<Case> cases = {
      {"/i note for people", "/i", true},
      {"/i\tnote", "/i", true},
      {"/i\xE3\x80\x80note", "/i", true},  // ideographic space
      {"/i", "/i", false},
      {"/image please", "/i", false},
      {"say /i hello", "/i", false},
      {"/I note", "/i", false},
      {"<at user_id=\"ou_bot\">@bot</at> /i note", "/i", true},
      {"/i note", "  ", false},
      {"", "/i", false},
      {"## keep out", " ## ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " / " + c.prefix);
    EXPECT_EQ(ShouldIgnoreIncomingText(c.text, c.prefix), c.ignored);
  }
}

TEST(PipelineText, MentionKeysCommandsAndDigits) {
  std::vector<LarkMention> mentions = {{"@_user_1", "ou_a", "", "", "A"}, {"  ", "", "", "", ""}, {"@_user_2"}};
  // Taking a key out leaves the blanks on both sides of it, so two stand between run and it; only
  // the ends of the result are trimmed.
  EXPECT_EQ(CleanLarkMentionKeys("@_user_1 run @_user_2 it @_user_1", mentions), "run  it");
  EXPECT_EQ(CleanLarkMentionKeys("  nothing  ", {}), "nothing");

  struct Case {
    std::string text, name;
    bool is;
  };
  // The whole trimmed text has to be the command, so /cd is not c and /stop now is not stop. The
  // full-width slash U+FF0F counts as a slash.
  const std::vector<Case> commands = {
      {"/stop", "stop", true},     {" /stop ", "stop", true}, {"\xEF\xBC\x8Fstop", "stop", true},
      {"/stop now", "stop", false}, {"stop", "stop", false},  {"/c", "c", true},
      {"\xEF\xBC\x8F" "c", "c", true}, {"/cd", "c", false},
  };
  for (const auto& c : commands) EXPECT_EQ(IsLarkSlashCommand(c.text, c.name), c.is) << c.text;
  for (auto [text, digits] : std::vector<std::pair<std::string, bool>>{
           {"1", true}, {" 42 ", true}, {"", false}, {"1a", false}, {"\xEF\xBC\x91", false}, {"-1", false}}) {
    EXPECT_EQ(IsLarkDigitsOnly(text), digits) << text;
  }
}

TEST(RouteContext, ChatTypesMentionsAndTheNotificationMention) {
  struct TypeCase {
    std::string type;
    bool group, direct;
  };
  const std::vector<TypeCase> types = {
      {"group", true, false},  {" Group ", true, false}, {"topic_group", true, false}, {"p2p", false, true},
      {"PRIVATE", false, true}, {"", false, false},      {"channel", false, false},
  };
  for (const auto& c : types) {
    EXPECT_EQ(IsLarkGroupChatType(c.type), c.group) << c.type;
    EXPECT_EQ(IsLarkDirectChatType(c.type), c.direct) << c.type;
  }

  const LarkBotIdentity bot{"ou_bot", "u_bot", "on_bot"};
  struct MentionCase {
    const char* name;
    LarkMention mention;
    bool matches;
  };
  const std::vector<MentionCase> mentions = {
      {"open id", {"@_user_1", " ou_bot ", "", ""}, true},
      {"user id", {"@_user_1", "ou_other", "u_bot", ""}, true},
      {"union id", {"@_user_1", "", "", "on_bot"}, true},
      {"someone else", {"@_user_1", "ou_other", "u_other", "on_other"}, false},
      {"no id at all", {"@_user_1", "", "", ""}, false},
  };
  for (const auto& c : mentions) EXPECT_EQ(LarkMentionMatchesBot(c.mention, bot), c.matches) << c.name;
  // Both sides lack an open id and a user id here. If two empty ids counted as equal, this mention
  // would match a bot whose identity is unknown.
  EXPECT_FALSE(LarkMentionMatchesBot({"k", "", "", "on_x"}, LarkBotIdentity{"", "", ""}));

  LarkRouteContext rc;
  rc.SenderOpenID = "ou_someone";
  for (auto [type, mention] : std::vector<std::pair<std::string, std::string>>{
           {"", "ou_someone"}, {"user", "ou_someone"}, {"app", ""}, {"bot", ""}}) {
    rc.SenderType = type;
    EXPECT_EQ(rc.NotificationMentionOpenID(), mention) << type;
  }
  rc.Mentions = {{"@_user_1", " ou_dev "}};
  EXPECT_TRUE(RouteContextMentionsOpenID("ou_dev", rc));
  EXPECT_FALSE(RouteContextMentionsOpenID("ou_other", rc));
  EXPECT_FALSE(RouteContextMentionsOpenID("", rc));
}

TEST(RouteContext, TheMessageEventsFieldsAreRead) {
  Json event = {{"sender", {{"sender_id", {{"open_id", "ou_s"}}}, {"sender_type", " user "}}},
                {"message",
                 {{"message_id", "om_1"}, {"root_id", "om_r"}, {"parent_id", "om_p"}, {"create_time", "1700000000123"},
                  {"chat_id", "oc_1"}, {"thread_id", "omt_1"}, {"chat_type", "group"}, {"message_type", "text"},
                  {"mentions", Json::array({{{"key", "@_user_1"}, {"id", {{"open_id", "ou_b"}, {"union_id", "on_b"}}},
                                             {"name", "Bot"}}})}}}};
  LarkRouteContext rc = RouteContextFromMessageEvent(event);
  EXPECT_EQ(rc.MessageID, "om_1");
  EXPECT_EQ(rc.RootID, "om_r");
  EXPECT_EQ(rc.ParentID, "om_p");
  EXPECT_EQ(rc.ChatID, "oc_1");
  EXPECT_EQ(rc.ThreadID, "omt_1");
  EXPECT_TRUE(rc.TopicReply());
  EXPECT_EQ(rc.SenderOpenID, "ou_s");
  EXPECT_EQ(rc.SenderType, "user");
  EXPECT_EQ(rc.CreatedAt, TimePoint{std::chrono::milliseconds(1700000000123)});
  ASSERT_EQ(rc.Mentions.size(), 1u);
  EXPECT_EQ(rc.Mentions[0].UnionID, "on_b");
  // The reader is given only the event and not who the bot is, so a listed mention does not set
  // Mentioned.
  EXPECT_FALSE(rc.Mentioned);
  // The text must be a positive whole number to its end: 12ab is not read as 12 but leaves the
  // default time.
  for (const char* bad : {"", "-5", "0", "12ab"}) {
    event["message"]["create_time"] = bad;
    EXPECT_EQ(RouteContextFromMessageEvent(event).CreatedAt, TimePoint{}) << bad;
  }

  LarkRouteContext legacy = RouteContextFromLegacyMessageEvent(
      {{"open_message_id", "om_9"}, {"open_chat_id", "oc_9"}, {"chat_type", "p2p"}, {"open_id", "ou_9"},
       {"is_mention", true}, {"thread_id", "ignored"}});
  EXPECT_EQ(legacy.MessageID, "om_9");
  EXPECT_EQ(legacy.ChatID, "oc_9");
  EXPECT_EQ(legacy.SenderOpenID, "ou_9");
  EXPECT_TRUE(legacy.Mentioned);
  EXPECT_TRUE(legacy.ThreadID.empty());
}

TEST(SeenMessages, ARepeatWithinTenMinutesIsADuplicate) {
  using Clock = LarkSeenMessages::Clock;
  const Clock::time_point t0 = Clock::now();
  struct Step {
    std::string id;
    std::chrono::seconds at;
    bool duplicate;
  };
  // The ten minutes run from the first sighting and a repeat does not extend them: om_1 is still
  // refused at 600s, exactly at the limit, yet is new at 601s. An empty id is not treated as a
  // repeat.
  const std::vector<Step> steps = {
      {"om_1", 0s, false},  {"om_1", 1s, true},   {"om_2", 2s, false}, {"", 3s, false},
      {"", 3s, false},      {"om_1", 600s, true}, {"om_1", 601s, false},  // purged after ten minutes, seen anew
      {"om_1", 602s, true}, {"om_2", 603s, false},
  };
  LarkSeenMessages seen;
  for (const auto& s : steps) EXPECT_EQ(seen.Duplicate(s.id, t0 + s.at), s.duplicate) << s.id << " at " << s.at.count();
  // At 603s om_1 (from 601s) and om_2 (from 603s) remain. The empty id from 3s would be exactly
  // 600s old and still counted, had it been stored.
  EXPECT_EQ(seen.Size(), 2u);  // nothing older than ten minutes is kept
}

// A full window of ids (200 a second for ten minutes): each leaves once its
// ten minutes are over, in the order it came, and a repeat within them is
// still refused.
TEST(SeenMessages, AFullWindowExpiresInOrder) {
  using Clock = LarkSeenMessages::Clock;
  const Clock::time_point t0 = Clock::now();
  constexpr int kIds = 120000;
  const auto every = std::chrono::milliseconds(5);
  LarkSeenMessages seen;
  for (int i = 0; i < kIds; ++i) ASSERT_FALSE(seen.Duplicate("om_" + std::to_string(i), t0 + every * i));
  EXPECT_EQ(seen.Size(), static_cast<size_t>(kIds));
  // Ten minutes after the 1000th id: the first thousand have gone.
  const Clock::time_point later = t0 + every * 999 + LarkSeenMessages::kKeep + std::chrono::milliseconds(1);
  // Here later is t0 + 604.996 s: om_999 from 4.995 s is 600.001 s old and gone, while om_1000
  // from 5 s is 599.996 s old and kept.
  EXPECT_TRUE(seen.Duplicate("om_1000", later));
  EXPECT_EQ(seen.Size(), static_cast<size_t>(kIds - 1000));
  EXPECT_FALSE(seen.Duplicate("om_999", later)) << "gone after ten minutes, seen anew";
  EXPECT_TRUE(seen.Duplicate("om_" + std::to_string(kIds - 1), later));
}

TEST(InputQueue, InputsWaitInOrderAndLeaveOneAtATime) {
  LarkInputQueue q;
  LarkRouteContext rc;
  rc.MessageID = "om_1";
  rc.AssistantName = "Dev";
  // Pieces are trimmed and blank ones skipped. The true passed here reaches only the first piece
  // queued, so b gets false. The route context is optional; c below has none, so its message id
  // and assistant name stay empty.
  q.Enqueue("sess-1", {" a ", "  ", "b"}, " ou_m ", true, &rc);
  q.Enqueue("sess-1", {"c"}, "ou_m", false);
  // An empty list, an empty session id and blank pieces alone queue nothing, and sess-2 gets no
  // entry.
  q.Enqueue("sess-1", {}, "ou_m", true);
  q.Enqueue("", {"x"}, "ou_m", true);
  q.Enqueue("sess-2", {" ", ""}, "ou_m", true);
  EXPECT_EQ(q.Sessions(), 1u);
  const std::vector<LarkPipelineInput> want = {
      {"a", "om_1", "ou_m", "Dev", true}, {"b", "om_1", "ou_m", "Dev", false}, {"c", "", "ou_m", "", false}};
  EXPECT_EQ(q.Waiting("sess-1"), want);
  for (const auto& w : want) EXPECT_EQ(q.Pop("sess-1"), w);
  // Popping the last input also removes the session's entry, so finished sessions do not pile up.
  EXPECT_FALSE(q.Pop("sess-1"));
  EXPECT_EQ(q.Sessions(), 0u);

  q.Enqueue("sess-3", {"x", "y"}, "", false);
  q.Drop("sess-3");
  EXPECT_FALSE(q.Pop("sess-3"));
  EXPECT_EQ(q.Sessions(), 0u);
}

}  // namespace
}  // namespace kivo::lark
