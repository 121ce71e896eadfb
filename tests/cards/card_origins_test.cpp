// A card's origin as the session keeps it: taken from the record that created
// the card, put back into every later record of it, its completion and tip
// kept once they happened, and only for the session's latest cards.

#include "cards/card_origins.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session/card_origin_record.h"

namespace kivo::session {
namespace {

WaitingNotification record(const std::string& messageID, const std::string& input, const std::string& mention) {
  WaitingNotification n;
  n.SessionID = "s1";
  n.MessageID = messageID;
  n.InputMessageID = input;
  n.MentionOpenID = mention;
  n.TopicRootID = "om_root";
  return n;
}

// The notifier's answer for message id.
WaitingNotificationResult answer(const std::string& messageID, bool updated = false, bool tipSent = false) {
  WaitingNotificationResult r;
  r.MessageID = messageID;
  r.Updated = updated;
  r.CompletionTipSent = tipSent;
  return r;
}

TEST(CardOrigins, ACardsLaterRecordsCarryItsOriginCompletionAndTip) {
  cards::CardOrigins origins;
  WaitingNotification create = record("", "om_in", "ou_asker");
  create.BotInput = true;
  CompleteCardRecord(origins, create);
  EXPECT_FALSE(create.OriginForgotten) << "a new card has no origin to carry yet";
  EXPECT_EQ(create.InputMessageID, "om_in");
  WaitingNotificationResult created;
  created.MessageID = "om_1";
  KeepCardOrigin(origins, create, created);

  // Each step: the record as the session builds it now, what the notifier
  // answers, and what the record carries once completed.
  struct Step {
    const char* name;
    bool completed;
    bool answerTip;
    bool wantCompleted;
    bool wantTip;
  };
  const std::vector<Step> steps = {
      {"a patch before the round completed", false, false, false, false},
      {"the completing patch, its tip failed", true, false, true, false},
      {"a patch that does not say completed again", false, true, true, false},
      {"after the tip went out", false, false, true, true},
      {"still, whatever later answers say", true, false, true, true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    WaitingNotification patch = record("om_1", "", "ou_later");
    patch.TopicRootID = "om_other";
    patch.Completed = s.completed;
    CompleteCardRecord(origins, patch);
    EXPECT_FALSE(patch.OriginForgotten);
    EXPECT_EQ(patch.InputMessageID, "om_in");
    EXPECT_EQ(patch.MentionOpenID, "ou_asker");
    EXPECT_EQ(patch.TopicRootID, "om_root");
    EXPECT_TRUE(patch.BotInput);
    EXPECT_EQ(patch.Completed, s.wantCompleted);
    EXPECT_EQ(patch.CompletionTipSent, s.wantTip);
    WaitingNotificationResult answer;
    answer.MessageID = "om_1";
    answer.Updated = true;
    answer.CompletionTipSent = s.answerTip;
    KeepCardOrigin(origins, patch, answer);
  }

  // A card the session holds no origin of keeps what it was built with and says so.
  WaitingNotification other = record("om_9", "om_now", "ou_now");
  CompleteCardRecord(origins, other);
  EXPECT_TRUE(other.OriginForgotten);
  EXPECT_EQ(other.InputMessageID, "om_now");
  EXPECT_EQ(other.MentionOpenID, "ou_now");
  KeepCardOrigin(origins, other, answer("om_9", /*updated=*/true));
  EXPECT_EQ(origins.Find("om_9"), nullptr) << "a patch's answer does not make up an origin";
}

TEST(CardOrigins, ACreatesAnswerKeepsTheTipAndOnlyTheLatestCardsAreKept) {
  cards::CardOrigins origins;
  WaitingNotification create = record("", "om_in", "ou_asker");
  create.Completed = true;
  KeepCardOrigin(origins, create, answer("om_0", /*updated=*/false, /*tipSent=*/true));
  ASSERT_NE(origins.Find("om_0"), nullptr);
  EXPECT_TRUE(origins.Find("om_0")->Completed);
  EXPECT_TRUE(origins.Find("om_0")->CompletionTipSent);

  // A create without an id in its answer keeps nothing.
  KeepCardOrigin(origins, create, WaitingNotificationResult{});
  EXPECT_EQ(origins.Size(), 1u);

  for (size_t i = 1; i <= cards::kCardOriginsKept; ++i) {
    KeepCardOrigin(origins, record("", "om_in_" + std::to_string(i), ""),
                   answer("om_" + std::to_string(i)));
    // The same card kept again counts once.
    KeepCardOrigin(origins, record("", "om_in_" + std::to_string(i), ""),
                   answer("om_" + std::to_string(i)));
  }
  EXPECT_EQ(origins.Size(), cards::kCardOriginsKept);
  EXPECT_EQ(origins.Find("om_0"), nullptr) << "the earliest card went";
  for (size_t i = 1; i <= cards::kCardOriginsKept; ++i) {
    const std::string id = "om_" + std::to_string(i);
    ASSERT_NE(origins.Find(id), nullptr) << id;
    EXPECT_EQ(origins.Find(id)->InputMessageID, "om_in_" + std::to_string(i));
  }
}

}  // namespace
}  // namespace kivo::session
