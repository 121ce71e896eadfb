/*
 * Checks how a card's notification record is written as JSON and read back, and the rules of the
 * state file that holds such records. The record tests convert a WaitingNotification to JSON and
 * back and compare the dumps. The file tests do the same for a whole CardStateData through
 * EncodeCardState and DecodeCardState, then give the decoder texts of the wrong shape. The last
 * two tests run PruneCardState against a fixed time, so the age of a retired id is exact to the
 * second. Both the record tests and the file tests take their filled record from fullRecord.
 */
#include <gtest/gtest.h>

#include "cards/card_text.h"
#include "lark/card_state_file.h"
#include "lark/waiting_notification_json.h"

namespace kivo::lark {
namespace {

using session::WaitingNotification;
using namespace std::chrono_literals;

// A field left empty here would look the same after a conversion had dropped it, so the strings
// are non-empty, the record's own flags are true and its numbers are not zero.
WaitingNotification fullRecord() {
  WaitingNotification n;
  n.SessionID = "s1";
  n.Name = "名字";
  // The line break has to be escaped in the JSON text and come back as one character.
  n.Content = "line 1\nline 2";
  n.MessageID = "om_1";
  n.InputMessageID = "om_in";
  n.ChatID = "oc_1";
  n.TopicRootID = "om_root";
  n.BotInput = true;
  n.MentionOpenID = "ou_x";
  n.UpdateNo = 7;
  n.Running = true;
  n.Completed = true;
  n.CompletionTipSent = true;
  n.Disabled = true;
  n.AutoRefreshEnabled = true;
  n.AutoSummaryEnabled = true;
  n.MentionModeEnabled = true;
  n.AssistantModeEnabled = true;
  n.AssistantName = "张三";
  n.DeveloperModeEnabled = true;
  // One option is the default and one is not, because the two are written differently: the second
  // has no "default" member in the JSON.
  n.WorkspaceOptions = {{"a", "/a", true}, {"b", "/b", false}};
  n.AgentOptions = {{"codex", "Codex", "codex", "codex --yolo"}};
  n.AgentID = "codex";
  n.AgentKind = "codex";
  n.TerminalURL = "http://127.0.0.1/?session=s1";
  n.SuppressUpdateTip = true;
  // Negative, so that a reader which loses the sign shows up in the round trip.
  n.NotificationVersion = -3;
  n.SnapshotSource = "headless";
  screen::TerminalInteraction t;
  t.ID = "ti_1";
  t.Kind = "codex_model";
  t.Title = "Model";
  t.Fingerprint = "f";
  t.NotifyVersion = 4;
  t.SnapshotVersion = 5;
  t.MessageID = "om_1";
  // The input starts with the escape byte, which JSON text may not hold raw. The three flags are
  // SubmitWithEnter, Current and Default, in that order; the last is false so that the dump shows
  // how a false flag is written.
  t.Options = {{"opt_1", "a", "desc", "\x1b[B", true, true, false}};
  n.Interaction = t;
  n.AgentContext = screen::TerminalAgentContext{"/d", "m", "High"};
  n.Startup = true;
  n.StartupInputEnabled = true;
  n.StartupComplete = true;
  n.StartupFailed = true;
  n.Placeholder = true;
  return n;
}

// A default record is enough for the key list, because members without a value are still written.
// A new member of the record has to be added to the list at its place in the output.
TEST(CardRecordJSON, KeysFollowTheFieldOrder) {
  Json j = WaitingNotificationToJson(WaitingNotification{});
  std::vector<std::string> keys;
  // The comparison is of a sequence, not a set, so it relies on Json iterating in insertion order.
  // A sorted object would begin with AgentContext instead of SessionID.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> want = {
      "SessionID", "Name", "Content", "MessageID", "InputMessageID", "ChatID", "TopicRootID", "BotInput",
      "MentionOpenID", "UpdateNo", "Running", "Completed", "CompletionTipSent", "Disabled", "AutoRefreshEnabled",
      "AutoSummaryEnabled", "MentionModeEnabled", "AssistantModeEnabled", "AssistantName", "DeveloperModeEnabled",
      "WorkspaceOptions", "AgentOptions", "AgentID", "AgentKind", "TerminalURL", "SuppressUpdateTip",
      "NotificationVersion", "SnapshotSource", "Interaction", "AgentContext", "Startup", "StartupInputEnabled",
      "StartupComplete", "StartupFailed", "Placeholder"};
  EXPECT_EQ(keys, want);
  // Empty lists and absent optional values are written as null; the key neither disappears nor
  // holds an empty array.
  EXPECT_TRUE(j["WorkspaceOptions"].is_null());
  EXPECT_TRUE(j["AgentOptions"].is_null());
  EXPECT_TRUE(j["Interaction"].is_null());
  EXPECT_TRUE(j["AgentContext"].is_null());
  Json full = WaitingNotificationToJson(fullRecord());
  // Compared as dumped text, which fixes the lower-case keys, their order and the omission of a
  // false default.
  EXPECT_EQ(JsonDump(full["WorkspaceOptions"]),
            R"([{"label":"a","value":"/a","default":true},{"label":"b","value":"/b"}])");
  EXPECT_EQ(JsonDump(full["Interaction"]["Options"][0]),
            R"({"ID":"opt_1","Label":"a","Description":"desc","Input":"\u001b[B","SubmitWithEnter":true,"Current":true,"Default":false})");
}

// The record goes through dumped text and the parser, so escaping is covered as well as
// conversion. Comparing two dumps would not notice a member that the writer itself leaves out; the
// key list in the test above covers that.
TEST(CardRecordJSON, EveryFieldSurvivesARoundTrip) {
  WaitingNotification n = fullRecord();
  Json j = WaitingNotificationToJson(n);
  auto back = WaitingNotificationFromJson(*JsonParse(JsonDump(j)));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(JsonDump(WaitingNotificationToJson(*back)), JsonDump(j));
}

// Whether a card is its round's unanswered running placeholder is a member of
// its record. A record from a file written before the member existed says so
// by its text, as it was read then; a record with the member is taken at its
// word, whatever its text reads.
TEST(CardRecordJSON, APlaceholderIsWhatTheRecordSaysOrForAnOlderRecordWhatItsTextSays) {
  // dump() gives the text with its quotes and escapes, so it can be pasted into the JSON members
  // below.
  const std::string running = Json(std::string(cards::kCardRunningText)).dump();
  struct Case {
    const char* name;
    // The inside of a JSON object; the loop adds the braces, so an empty string becomes {}.
    std::string members;
    bool ok;
    bool placeholder;
  };
  const std::vector<Case> cases = {
      {"older: the running text", R"("Content":)" + running, true, true},
      {"older: the running text with space around it",
       R"("Content":)" + Json(" " + std::string(cards::kCardRunningText) + "\n").dump(), true, true},
      {"older: a reply", R"("Content":"the reply")", true, false},
      {"older: no text", "", true, false},
      {"older: a null member counts as none", R"("Placeholder":null,"Content":)" + running, true, true},
      {"an answer in the placeholder's words", R"("Content":)" + running + R"(,"Placeholder":false)", true, false},
      {"the placeholder", R"("Content":)" + running + R"(,"Placeholder":true)", true, true},
      {"said of other text", R"("Content":"x","Placeholder":true)", true, true},
      {"not a boolean", R"("Content":)" + running + R"(,"Placeholder":1)", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto j = JsonParse("{" + c.members + "}");
    ASSERT_TRUE(j.ok()) << c.members;
    auto n = WaitingNotificationFromJson(*j);
    ASSERT_EQ(n.ok(), c.ok) << (n.ok() ? "" : n.error().message());
    // A member of the wrong type refuses the whole record instead of falling back to the text, and
    // the error names the member. There is no record to look at after that, hence the continue.
    if (!n.ok()) {
      EXPECT_EQ(n.error().message(), "unexpected JSON type for Placeholder");
      continue;
    }
    EXPECT_EQ(n->Placeholder, c.placeholder);
    // Written again, the record says it in the member: read back, nothing is derived.
    auto again = WaitingNotificationFromJson(WaitingNotificationToJson(*n));
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->Placeholder, c.placeholder);
    // Checked in the JSON itself: if the writer left the member out, the cases with the running
    // text would still read back as true, derived from the text a second time.
    EXPECT_EQ(WaitingNotificationToJson(*n)["Placeholder"], c.placeholder);
  }
  // An answer in the placeholder's words stays an answer through the file.
  CardStateData data;
  WaitingNotification answer;
  // Placeholder is left unset, so the text alone would make this a placeholder if the file did not
  // carry the member.
  answer.Content = cards::kCardRunningText;
  data.Latest[CardStateKey("s1", "oc_1")] = answer;
  auto back = DecodeCardState(EncodeCardState(data));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_FALSE(back->Latest.at(CardStateKey("s1", "oc_1")).Placeholder);
}

TEST(CardStateFile, RoundTrip) {
  CardStateData data;
  data.Latest[CardStateKey("s1", "oc_1")] = fullRecord();
  // With an empty chat id the key is the session id followed by the separator alone.
  data.Latest[CardStateKey("s2", "")] = WaitingNotification{};
  data.Pending["om_old"] = fullRecord();
  data.Recalled["om_old"] = true;
  data.Retired["om_old"] = true;
  data.Retired["om_older"] = true;
  data.RetiredAt = {{"om_old", 100}, {"om_older", 50}};
  std::string text = EncodeCardState(data);
  EXPECT_EQ(text.rfind(R"({"Latest":{"s1\u0000oc_1":)", 0), 0u);
  EXPECT_NE(text.find(R"(},"Pending":{"om_old":)"), std::string::npos);
  EXPECT_NE(text.find(R"(,"Recalled":{"om_old":true},"Retired":{"om_old":true,"om_older":true},"RetiredAt":)"),
            std::string::npos);
  auto back = DecodeCardState(text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  // Encoding the decoded data again compares the sections in one step, including those not looked
  // at one by one below.
  EXPECT_EQ(EncodeCardState(*back), text);
  EXPECT_EQ(back->Latest.size(), 2u);
  // The length is given because a plain C string would end at the NUL and yield "s2", which is not
  // the key.
  EXPECT_TRUE(back->Latest.contains(std::string("s2\0", 3)));
}

TEST(CardStateFile, ShapesThatAreNotAState) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // The outer object is the first level, so 63 nested arrays make 64 levels and 64 make 65. The
  // accepted case also shows that an unknown member does not refuse the file. The million-level
  // text must come back as a failed decode, not exhaust the stack.
  const std::vector<Case> cases = {
      {"empty object", "{}", true},
      {"null sections", R"({"Latest":null,"Pending":null,"Recalled":null,"Retired":null})", true},
      {"an older file without times", R"({"Latest":{},"Pending":{},"Recalled":{"a":true},"Retired":{"a":true}})", true},
      {"not JSON", "{", false},
      {"an array", "[]", false},
      {"latest as a list", R"({"Latest":[]})", false},
      {"a record as text", R"({"Latest":{"k":"x"}})", false},
      {"a field of the wrong type", R"({"Pending":{"om":{"UpdateNo":"1"}}})", false},
      {"an option of the wrong type", R"({"Latest":{"k":{"AgentOptions":[{"id":1}]}}})", false},
      {"a flag that is not a boolean", R"({"Retired":{"om":1}})", false},
      {"a time that is not a number", R"({"RetiredAt":{"om":"x"}})", false},
      // Read back from disk, the file is outside input like any other: no deeper than 64 levels.
      {"64 levels", R"({"Other":)" + std::string(63, '[') + std::string(63, ']') + "}", true},
      {"65 levels", R"({"Other":)" + std::string(64, '[') + std::string(64, ']') + "}", false},
      {"1,000,000 levels", R"({"Other":)" + std::string(999'999, '[') + std::string(999'999, ']') + "}", false},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeCardState(c.text).ok(), c.ok) << c.name;
}

// The limit is inclusive. A week is 604,800 seconds, so with now at 10,000,000 an id retired at
// 9,395,200 stays and one retired at 9,395,199 goes. A pending entry keeps its id at whatever age,
// and an id without a time is given the present one.
TEST(CardStateFile, RetiredIdsOlderThanAWeekArePruned) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(10'000'000));
  const int64_t nowSeconds = 10'000'000;
  const int64_t week = 7 * 24 * 3600;
  CardStateData data;
  struct Id {
    std::string id;
    // None stands for an id in Retired that has no entry in RetiredAt.
    std::optional<int64_t> at;
    bool recalled, pending, kept;
  };
  const std::vector<Id> ids = {
      {"fresh", nowSeconds - 10, true, false, true},
      {"just a week", nowSeconds - week, false, false, true},
      {"old", nowSeconds - week - 1, true, false, false},
      {"old but pending", nowSeconds - week - 100, true, true, true},
      {"no time yet", std::nullopt, false, false, true},
  };
  for (const auto& i : ids) {
    data.Retired[i.id] = true;
    if (i.recalled) data.Recalled[i.id] = true;
    if (i.pending) data.Pending[i.id] = WaitingNotification{};
    if (i.at) data.RetiredAt[i.id] = *i.at;
  }
  PruneCardState(data, now);
  for (const auto& i : ids) {
    EXPECT_EQ(data.Retired.contains(i.id), i.kept) << i.id;
    // The recall mark goes together with the retired id, and an id that is kept does not gain a
    // mark it did not have.
    EXPECT_EQ(data.Recalled.contains(i.id), i.kept && i.recalled) << i.id;
    EXPECT_EQ(data.RetiredAt.contains(i.id), i.kept) << i.id;
  }
  EXPECT_EQ(data.RetiredAt.at("no time yet"), nowSeconds) << "an id from an older file is kept a week from now";
  // The id stamped in the first pass is now the keep period plus one second old, so it goes as
  // well; what remains is held by its pending entry alone.
  PruneCardState(data, now + kRetiredCardKeep + 1s);
  EXPECT_EQ(data.Retired.size(), 1u);
  EXPECT_TRUE(data.Retired.contains("old but pending"));
}

TEST(CardStateFile, AtMostTheLatestRetiredIdsAreKeptWithinAWeek) {
  // One card retired a second, every one of them within the week.
  const int64_t nowSeconds = 10'000'000;
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(nowSeconds));
  // Enough ids above the cap that pruning has to drop some although none is too old.
  const size_t retired = kRetiredCardsKept + 500;
  CardStateData data;
  auto idOf = [](size_t i) { return "om_" + std::to_string(i); };
  for (size_t i = 0; i < retired; ++i) {
    data.Retired[idOf(i)] = true;
    if (i % 2 == 0) data.Recalled[idOf(i)] = true;
    // Times rise with the index, one second apart: index 0 is the earliest and the last index was
    // retired one second before now.
    data.RetiredAt[idOf(i)] = nowSeconds - static_cast<int64_t>(retired - i);
  }
  data.Pending[idOf(0)] = WaitingNotification{};  // the earliest, its retirement not yet sent
  PruneCardState(data, now);
  // An upper bound, since pruning may go below the cap; the checks further down take the real
  // number from the result.
  EXPECT_LE(data.RetiredAt.size(), kRetiredCardsKept);
  EXPECT_LE(data.Retired.size(), kRetiredCardsKept);
  EXPECT_TRUE(data.Retired.contains(idOf(0))) << "a retirement still pending keeps its id";
  EXPECT_FALSE(data.Retired.contains(idOf(1)));
  // The latest are kept, with their times and recalls.
  const size_t kept = data.RetiredAt.size();
  // One of the kept places belongs to index 0, which stays because it is pending, so the latest
  // fill kept - 1 places. With 10 retired and 4 kept, those would be 0, 7, 8 and 9, and index 6
  // would be the newest one gone.
  for (size_t i = retired - (kept - 1); i < retired; ++i) {
    ASSERT_TRUE(data.Retired.contains(idOf(i))) << i;
    ASSERT_TRUE(data.RetiredAt.contains(idOf(i))) << i;
    ASSERT_EQ(data.Recalled.contains(idOf(i)), i % 2 == 0) << i;
  }
  EXPECT_FALSE(data.Retired.contains(idOf(retired - kept))) << "the earlier ones went";
}

}  // namespace
}  // namespace kivo::lark
