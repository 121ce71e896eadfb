#pragma once
// What every record of a card repeats from the record that created it: the
// message it replies to, its topic, whom its completion tip mentions, and how
// far its completion got. The session keeps these for its latest cards, so a
// card's later records (patches, running markers) are complete as they leave
// the session and no notifier has to fill them in.

#include <cstddef>
#include <deque>
#include <map>
#include <string>
#include <string_view>

namespace kivo::cards {

struct CardOrigin {
  std::string InputMessageID;
  bool BotInput = false;  // the input was the bot's own message: no tip
  std::string TopicRootID;
  std::string MentionOpenID;
  bool Completed = false;          // once a record completed the card, every later one does
  bool CompletionTipSent = false;  // the notifier has replied its tip under the card
};

// The origins of a session's cards, by message id. A session writes only to
// its current card, its start-up card and one just replaced; an older card
// takes nothing but its retirement, which no origin changes, so only the
// latest few are kept.
inline constexpr size_t kCardOriginsKept = 16;

class CardOrigins {
 public:
  // Null for a card the session holds no origin of: one created before the
  // session started, or long replaced.
  const CardOrigin* Find(std::string_view messageID) const;
  // The card messageID was created with origin.
  void Keep(const std::string& messageID, CardOrigin origin);
  // A record of a kept card went out: a completion stays, as does the tip
  // the notifier reports sent. Nothing for a card not kept.
  void NoteSent(std::string_view messageID, bool completed, bool tipSent);
  size_t Size() const { return byID_.size(); }

 private:
  std::map<std::string, CardOrigin, std::less<>> byID_;
  std::deque<std::string> order_;  // the same ids, the earliest kept first
};

}  // namespace kivo::cards
