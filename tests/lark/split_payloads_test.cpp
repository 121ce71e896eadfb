// The parts of a split payload are joined as bytes in seq order
// and handed over once; only the completing part is answered.

#include "lark/split_payloads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <map>
#include <set>
#include <thread>
#include <tuple>

#include "common/base64.h"
#include "common/log.h"
#include "fakes/lark/fake_lark_platform.h"
#include "lark/frame.h"
#include "lark/ws_client.h"

namespace kivo::lark {
namespace {

using namespace std::chrono_literals;
using Clock = SplitPayloads::Clock;
using fakes::ClientMessage;
using fakes::FakeLarkPlatform;

// Logs captured for one test.
class CapturedLog {
 public:
  // Capture is switched on for the whole logger and not for one object, so two of these must not
  // overlap.
  CapturedLog() { log::SetCaptureForTesting(true); }
  ~CapturedLog() {
    (void)log::TakeCapturedForTesting();
    // Lines nobody took are thrown away first, so that they cannot show up in the next test's
    // capture.
    log::SetCaptureForTesting(false);
  }
  // Adds the new lines to those taken before and returns them all, so a second call still finds
  // what an earlier one collected.
  std::string Take() { return text_ += log::TakeCapturedForTesting(); }

 private:
  std::string text_;
};

// The text cut at these byte offsets.
std::vector<std::string> cut(const std::string& text, const std::vector<size_t>& at) {
  // The offsets must rise and stay within the text, because to - from is unsigned. Offsets {7, 30}
  // give the bytes 0-6, 7-29 and the rest; no offsets give the whole text as one part.
  std::vector<std::string> parts;
  size_t from = 0;
  for (size_t to : at) {
    parts.push_back(text.substr(from, to - from));
    from = to;
  }
  parts.push_back(text.substr(from));
  return parts;
}

// Adds the parts in the given order; returns what each Add gave.
std::vector<std::optional<std::string>> feed(SplitPayloads& s, const std::string& id, const std::vector<std::string>& parts,
                                             const std::vector<size_t>& order, Clock::time_point now) {
  std::vector<std::optional<std::string>> got;
  // The sum is always the full number of parts and the seq is the index in parts, so order alone
  // decides which part arrives when.
  for (size_t i : order) got.push_back(s.Add(id, std::to_string(parts.size()), std::to_string(i), parts[i], now));
  return got;
}

// A fixed point in time that the tests pass to Add and Expire themselves, so that deadlines are
// checked without sleeping and do not depend on the machine's clock.
const Clock::time_point t0 = Clock::time_point() + 1000h;

TEST(SplitPayloads, PartsInAnyOrderAreJoinedOnceByTheCompletingPart) {
  const std::string text = R"({"schema":"2.0","header":{"event_type":"im.message.receive_v1"},"event":{"k":"0123456789"}})";
  const auto parts = cut(text, {7, 30, 31, 60});  // five parts, one a single byte
  std::vector<size_t> shuffled = {0, 1, 2, 3, 4};
  // The fixed seed keeps the order the same from run to run with a given standard library.
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(32));
  struct Case {
    const char* name;
    std::vector<size_t> order;
  } cases[] = {
      {"in order", {0, 1, 2, 3, 4}},
      {"reversed", {4, 3, 2, 1, 0}},
      {"last first", {4, 0, 1, 2, 3}},
      {"first last", {1, 2, 3, 4, 0}},
      {"shuffled", shuffled},
  };
  for (const auto& c : cases) {
    SplitPayloads s;
    auto got = feed(s, "msg-1", parts, c.order, t0);
    // Until the set is complete Add gives nothing; the text comes back from the very call that
    // brings the last missing part, whichever seq that is.
    for (size_t i = 0; i + 1 < got.size(); ++i) EXPECT_FALSE(got[i].has_value()) << c.name << " part " << i;
    ASSERT_TRUE(got.back().has_value()) << c.name;
    EXPECT_EQ(*got.back(), text) << c.name;
    // Handing over must also clear the set and its counters, or finished messages would go on
    // using up the limits.
    EXPECT_EQ(s.WaitingSets(), 0u) << c.name;
    EXPECT_EQ(s.WaitingParts(), 0u) << c.name;
    EXPECT_EQ(s.WaitingBytes(), 0u) << c.name;
  }
}

TEST(SplitPayloads, WholePayloadsPassStraightThrough) {
  SplitPayloads s;
  // A payload without sum and seq, or with a sum of 1, is returned by the same call. It needs no
  // message id, since nothing has to be filed under one, and an empty payload is still a value.
  EXPECT_EQ(s.Add("m", std::nullopt, std::nullopt, "whole", t0), "whole");
  EXPECT_EQ(s.Add("m", "1", "0", "one of one", t0), "one of one");
  EXPECT_EQ(s.Add("", "1", "0", "no message id", t0), "no message id");
  EXPECT_EQ(s.Add("m", "1", "0", "", t0), "");
  EXPECT_EQ(s.WaitingSets(), 0u);
}

TEST(SplitPayloads, InterleavedSetsAreKeptApartByMessageID) {
  SplitPayloads s;
  // The two sets differ in sum as well as in id, and their parts arrive mixed; finishing "a" must
  // leave "b" waiting with what it has.
  EXPECT_FALSE(s.Add("a", "2", "1", "A1", t0));
  EXPECT_FALSE(s.Add("b", "3", "2", "B2", t0));
  EXPECT_FALSE(s.Add("b", "3", "0", "B0", t0));
  EXPECT_EQ(s.WaitingSets(), 2u);
  EXPECT_EQ(s.Add("a", "2", "0", "A0", t0), "A0A1");
  EXPECT_EQ(s.Add("b", "3", "1", "B1", t0), "B0B1B2");
  EXPECT_EQ(s.WaitingSets(), 0u);
}

TEST(SplitPayloads, ARepeatedPartKeepsTheFirstCopyAndTheSetIsHandedOverOnce) {
  struct Case {
    const char* name;
    // The repeats carry other bytes in two cases, so a later copy that replaced the first would
    // show in the joined text. In the last case "ZZZZ" is ignored and 1 completes the set as
    // "aabbcc".
    std::vector<std::pair<size_t, std::string>> adds;  // seq, bytes
  } cases[] = {
      {"middle repeated", {{0, "aa"}, {1, "bb"}, {1, "XX"}, {2, "cc"}}},
      {"first repeated at once", {{0, "aa"}, {0, "aa"}, {1, "bb"}, {2, "cc"}}},
      {"repeated after others", {{2, "cc"}, {0, "aa"}, {2, "ZZZZ"}, {1, "bb"}}},
  };
  for (const auto& c : cases) {
    CapturedLog log;
    SplitPayloads s;
    int handed = 0;
    std::string joined;
    for (const auto& [seq, bytes] : c.adds) {
      if (auto got = s.Add("msg-r", "3", std::to_string(seq), bytes, t0)) {
        ++handed;
        joined = *got;
      }
    }
    EXPECT_EQ(handed, 1) << c.name;
    EXPECT_EQ(joined, "aabbcc") << c.name;
    // A repeated part that was ignored must not stay in the byte count either.
    EXPECT_EQ(s.WaitingBytes(), 0u) << c.name;
    EXPECT_NE(log.Take().find("lark bridge ws split payload part repeated message_id=\"msg-r\""), std::string::npos)
        << c.name;
  }
}

TEST(SplitPayloads, AMissingPartDropsTheSetAtTheDeadlineAndLaterSetsStillWork) {
  CapturedLog log;
  SplitPayloads s;
  EXPECT_FALSE(s.Add("msg-m", "3", "0", "p0", t0));
  // The second part comes 4 s later but does not move the deadline, which stays at t0 + 10 s.
  EXPECT_FALSE(s.Add("msg-m", "3", "2", "p2", t0 + 4s));
  s.Expire(t0 + 9999ms);  // the deadline counts from the first part
  EXPECT_EQ(s.WaitingSets(), 1u);
  EXPECT_EQ(log.Take().find("expired"), std::string::npos);
  // The bound is inclusive: at 9999 ms the set still waits, and at exactly 10 s it is gone.
  s.Expire(t0 + 10s);
  EXPECT_EQ(s.WaitingSets(), 0u);
  EXPECT_EQ(s.WaitingBytes(), 0u);
  EXPECT_NE(log.Take().find("lark bridge ws split payload expired message_id=\"msg-m\" parts=2/3"), std::string::npos);

  // The missing part, too late: it begins a set of its own, which waits.
  EXPECT_FALSE(s.Add("msg-m", "3", "1", "p1", t0 + 11s));
  EXPECT_EQ(s.WaitingSets(), 1u);
  // A later complete set is joined as usual, and so is the message sent anew.
  EXPECT_FALSE(s.Add("msg-n", "2", "1", "n1", t0 + 12s));
  EXPECT_EQ(s.Add("msg-n", "2", "0", "n0", t0 + 12s), "n0n1");
  // Only parts 0 and 2 have to come again: p1 from t0 + 11 s is still waiting, since its own set
  // does not expire before t0 + 21 s.
  EXPECT_FALSE(s.Add("msg-m", "3", "0", "p0", t0 + 12s));
  EXPECT_EQ(s.Add("msg-m", "3", "2", "p2", t0 + 12s), "p0p1p2");
  EXPECT_EQ(s.WaitingSets(), 0u);
}

TEST(SplitPayloads, AnExpiredSetIsAlsoDroppedByTheNextPartThatComes) {
  SplitPayloads s;
  EXPECT_FALSE(s.Add("old", "2", "0", "o0", t0));
  // Add clears out expired sets itself, so "old" goes at its deadline although nobody calls
  // Expire; only "new" is left waiting.
  EXPECT_FALSE(s.Add("new", "2", "0", "n0", t0 + 10s));
  EXPECT_EQ(s.WaitingSets(), 1u);
  // The old set's last part after its deadline completes nothing.
  EXPECT_FALSE(s.Add("old", "2", "1", "o1", t0 + 10s));
  // These are "new" and a fresh set for "old" that holds only the late part.
  EXPECT_EQ(s.WaitingSets(), 2u);
}

TEST(SplitPayloads, BadSumOrSeqIsDroppedWithALogLine) {
  struct Case {
    const char* name;
    std::string id;
    // An unset value means that the header is missing, which differs from a header with an empty
    // value. Both are bad here, because only one of the pair is missing; with both missing the
    // payload would count as whole.
    std::optional<std::string> sum, seq;
  } cases[] = {
      {"sum not a number", "m", "two", "0"},
      {"seq not a number", "m", "2", "first"},
      {"sum empty", "m", "", "0"},
      {"seq empty", "m", "2", ""},
      {"sum negative", "m", "-2", "0"},
      {"seq negative", "m", "2", "-1"},
      {"sum with a fraction", "m", "2.0", "0"},
      {"seq with a sign", "m", "2", "+1"},
      {"sum with spaces", "m", " 2", "0"},
      {"sum in hex", "m", "0x2", "0"},
      {"sum zero", "m", "0", "0"},
      {"seq equal to sum", "m", "2", "2"},
      {"seq past sum", "m", "2", "7"},
      {"seq past a sum of one", "m", "1", "1"},
      {"sum past 64 bits", "m", "99999999999999999999999", "0"},
      {"sum without seq", "m", "2", std::nullopt},
      {"seq without sum", "m", std::nullopt, "0"},
      {"no message id", "", "2", "0"},
  };
  for (const auto& c : cases) {
    CapturedLog log;
    SplitPayloads s;
    EXPECT_FALSE(s.Add(c.id, c.sum, c.seq, "data", t0).has_value()) << c.name;
    // A bad part must not open a set, or it would wait for companions until the deadline.
    EXPECT_EQ(s.WaitingSets(), 0u) << c.name;
    EXPECT_NE(log.Take().find("lark bridge ws split payload part dropped"), std::string::npos) << c.name;
  }
}

TEST(SplitPayloads, APartWhoseSumDisagreesIsDroppedAndTheSetStaysIntact) {
  CapturedLog log;
  SplitPayloads s;
  EXPECT_FALSE(s.Add("msg-d", "3", "0", "a", t0));
  // On its own terms this part is valid, as is the next one with seq 3 of 4, so only the
  // comparison with the first part's sum can turn them away.
  EXPECT_FALSE(s.Add("msg-d", "2", "1", "WRONG", t0));
  EXPECT_FALSE(s.Add("msg-d", "4", "3", "WRONG", t0));
  EXPECT_EQ(s.WaitingParts(), 1u);
  std::string logged = log.Take();
  EXPECT_NE(logged.find("part dropped message_id=\"msg-d\" sum=\"2\" seq=\"1\": sum disagrees with the first part's sum 3"),
            std::string::npos)
      << logged;
  EXPECT_FALSE(s.Add("msg-d", "3", "1", "b", t0));
  // Seq 1 was still free for "b", which shows that the part with the wrong sum had not taken its
  // place.
  EXPECT_EQ(s.Add("msg-d", "3", "2", "c", t0), "abc");
}

TEST(SplitPayloads, ALoggedHeaderValueIsQuotedAndCutShort) {
  CapturedLog log;
  SplitPayloads s;
  // The trailing x makes the sum unreadable as a number, so the part is dropped and its headers
  // are logged.
  EXPECT_FALSE(s.Add("m\n1", std::string(100, '9') + "x", "0", "d", t0));
  std::string logged = log.Take();
  // A line break in a header is written as \x0a, so a value from outside cannot begin a log line
  // of its own. Of the 101 characters of the sum, 64 are kept, followed by three dots.
  EXPECT_NE(logged.find("message_id=\"m\\x0a1\""), std::string::npos) << logged;
  EXPECT_NE(logged.find("sum=\"" + std::string(64, '9') + "...\""), std::string::npos) << logged;
}

TEST(SplitPayloads, ACutInsideAUTF8CharacterJoinsTheExactBytes) {
  // 你 is three bytes, 😀 four: cuts after one, two and three of their bytes.
  const std::string text = R"({"text":"你好😀世界"})";
  // find gives byte offsets: 9 for the first character and 15 for the emoji. Cutting at 10 thus
  // leaves one byte of a three-byte character in the first part, which is not valid UTF-8 by
  // itself.
  const size_t ni = text.find("你"), smile = text.find("😀");
  struct Case {
    const char* name;
    std::vector<size_t> at;
  } cases[] = {
      {"after 1 of 3", {ni + 1}},
      {"after 2 of 3", {ni + 2}},
      {"after 1, 2 and 3 of 4", {smile + 1, smile + 2, smile + 3}},
      {"every byte", {}},
  };
  for (auto c : cases) {
    if (c.at.empty()) {
      for (size_t i = 1; i < text.size(); ++i) c.at.push_back(i);
    }
    const auto parts = cut(text, c.at);
    std::vector<size_t> order(parts.size());
    // The parts arrive last to first, so joining them in order of arrival would give the wrong
    // bytes.
    for (size_t i = 0; i < order.size(); ++i) order[i] = order.size() - 1 - i;
    SplitPayloads s;
    auto got = feed(s, "msg-u", parts, order, t0);
    ASSERT_TRUE(got.back().has_value()) << c.name;
    EXPECT_EQ(*got.back(), text) << c.name;
    // Parsing the result shows that the joined bytes are valid JSON again, with the characters
    // intact.
    auto parsed = JsonParse(*got.back());
    ASSERT_TRUE(parsed.ok()) << c.name;
    EXPECT_EQ((*parsed)["text"].get<std::string>(), "你好😀世界") << c.name;
  }
}

TEST(SplitPayloads, PastSixteenMiBTheOldestSetIsDropped) {
  constexpr size_t MiB = size_t{1} << 20;
  CapturedLog log;
  SplitPayloads s;
  EXPECT_EQ(s.Limits().MaxBytes, 16 * MiB);
  const std::string six(6 * MiB, 'x'), four(4 * MiB, 'y');
  // The times one second apart set the age of the sets, which decides which one has to go first.
  EXPECT_FALSE(s.Add("oldest", "2", "0", six, t0));
  EXPECT_FALSE(s.Add("middle", "2", "0", six, t0 + 1s));
  EXPECT_FALSE(s.Add("newest", "2", "0", four, t0 + 2s));
  // 6 + 6 + 4 MiB is exactly the limit, and only going past it drops anything.
  EXPECT_EQ(s.WaitingBytes(), 16 * MiB);  // exactly the bound: everything waits
  EXPECT_EQ(s.WaitingSets(), 3u);
  EXPECT_EQ(log.Take().find("split payload dropped"), std::string::npos);
  // One byte more is past the bound: the oldest set goes, the others stay.
  EXPECT_FALSE(s.Add("fourth", "2", "0", "!", t0 + 3s));
  EXPECT_EQ(s.WaitingSets(), 3u);
  // The 6 MiB of "oldest" are gone, which leaves 6 + 4 MiB and the single new byte.
  EXPECT_EQ(s.WaitingBytes(), 10 * MiB + 1);
  std::string logged = log.Take();
  EXPECT_NE(logged.find("lark bridge ws split payload dropped message_id=\"oldest\" parts=1/2"), std::string::npos)
      << logged;
  EXPECT_EQ(logged.find("message_id=\"middle\""), std::string::npos) << logged;
  // The dropped set's last part completes nothing; the others still join.
  EXPECT_FALSE(s.Add("oldest", "2", "1", "o", t0 + 4s));
  EXPECT_EQ(s.Add("middle", "2", "1", "m", t0 + 4s), six + "m");
  EXPECT_EQ(s.Add("newest", "2", "1", "n", t0 + 4s), four + "n");
  EXPECT_EQ(s.Add("fourth", "2", "1", "f", t0 + 4s), "!f");
  EXPECT_EQ(s.WaitingSets(), 1u);  // the oldest's late part
  EXPECT_EQ(s.WaitingBytes(), 1u);
}

TEST(SplitPayloads, APartLargerThanTheBoundDropsItsOwnSet) {
  // The three limits are the expiry, the waiting bytes and the waiting parts; the byte limit is
  // made small here.
  SplitPayloads s({10s, 100, 4096});
  EXPECT_FALSE(s.Add("small", "2", "0", std::string(50, 's'), t0));
  // Sets are dropped from the oldest on until the rest fits. 50 + 101 is past 100, so "small"
  // goes; 101 alone is still too much, so "huge" goes as well.
  EXPECT_FALSE(s.Add("huge", "2", "0", std::string(101, 'h'), t0 + 1s));
  EXPECT_EQ(s.WaitingSets(), 0u);
  EXPECT_EQ(s.WaitingBytes(), 0u);
  // A huge payload that completes at once does not wait and is not bounded.
  EXPECT_EQ(s.Add("whole", "1", "0", std::string(1000, 'w'), t0), std::string(1000, 'w'));
}

TEST(SplitPayloads, ThePartCountIsBoundedTooSoEmptyPartsCannotPileUp) {
  SplitPayloads s({10s, size_t{16} << 20, 8});
  // Empty parts add nothing to the byte count, so only the limit of 8 parts can stop them.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(s.Add("a", "1000", std::to_string(i), "", t0));
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(s.Add("b", "1000", std::to_string(i), "", t0 + 1s));
  // The fourth part of "b" is the ninth in all, one past the limit, so the older set goes with its
  // five parts and four remain.
  EXPECT_EQ(s.WaitingSets(), 1u);  // nine parts: "a" went
  EXPECT_EQ(s.WaitingParts(), 4u);
}

TEST(SplitPayloads, TheFramesFirstHeadersAreRead) {
  SplitPayloads s;
  Frame f;
  f.Method = kFrameMethodData;
  // Where a key comes twice the first one counts, so this is seq 1; the frame below likewise
  // belongs to "fm" and not to "other".
  f.Headers = {{"type", "event"}, {"message_id", "fm"}, {"sum", "2"}, {"seq", "1"}, {"seq", "0"}};
  f.Payload = "second";
  EXPECT_FALSE(s.Add(f, t0));
  f.Headers = {{"message_id", "fm"}, {"seq", "0"}, {"sum", "2"}, {"message_id", "other"}};
  f.Payload = "first-";
  EXPECT_EQ(s.Add(f, t0), "first-second");
  Frame whole;
  whole.Headers = {{"type", "event"}};
  whole.Payload = "w";
  EXPECT_EQ(s.Add(whole, t0), "w");
  // A frame without a payload still yields an empty string, which a caller can tell from the
  // missing value that means "wait for more".
  whole.Payload.reset();
  EXPECT_EQ(s.Add(whole, t0), "");
}

TEST(SplitPayloads, ConcurrentPartsHandEachSetOverExactlyOnce) {
  constexpr int kSets = 300, kParts = 7, kThreads = 8;
  SplitPayloads s;
  std::vector<std::tuple<std::string, int, std::string>> adds;
  for (int m = 0; m < kSets; ++m) {
    for (int p = 0; p < kParts; ++p) {
      // The bytes name both set and part, so parts that were mixed up, lost or joined in the wrong
      // order show in the result.
      adds.emplace_back("m" + std::to_string(m), p, std::to_string(m) + ":" + std::to_string(p) + ";");
    }
  }
  std::shuffle(adds.begin(), adds.end(), std::mt19937(7));
  // Guards only the map of results; Add is called outside it, so that the calls really run against
  // each other.
  std::mutex mu;
  std::map<std::string, std::vector<std::string>> handed;
  std::atomic<size_t> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // The atomic counter gives each index to one thread, so each of the 2100 parts is added
      // exactly once.
      for (size_t i; (i = next++) < adds.size();) {
        const auto& [id, seq, bytes] = adds[i];
        if (auto got = s.Add(id, std::to_string(kParts), std::to_string(seq), bytes, t0)) {
          std::lock_guard lk(mu);
          handed[id].push_back(*got);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // Must come before the loop below, because handed[id] would create the entries that are missing.
  EXPECT_EQ(handed.size(), static_cast<size_t>(kSets));
  for (int m = 0; m < kSets; ++m) {
    const std::string id = "m" + std::to_string(m);
    std::string want;
    for (int p = 0; p < kParts; ++p) want += std::to_string(m) + ":" + std::to_string(p) + ";";
    // Comparing with a list of one text catches both a set handed over twice and one joined
    // wrongly.
    EXPECT_EQ(handed[id], std::vector<std::string>{want}) << id;
  }
  EXPECT_EQ(s.WaitingSets(), 0u);
  EXPECT_EQ(s.WaitingBytes(), 0u);
}

// --- Through the real connection against the fake platform ---

class RunningClient {
 public:
  // Runs a client on a thread of its own for the length of a test. Whatever the handlers capture
  // must be declared before this object, so that its destructor has joined the thread before those
  // things are destroyed.
  RunningClient(FakeLarkPlatform& fake, std::shared_ptr<EventDispatcher> events, CardHandler cards = {},
                SplitPayloadLimits splits = {}) {
    LarkBridgeWSClientOptions o;
    o.BaseURL = fake.BaseURL();
    o.AppID = "cli_test";
    o.AppSecret = "secret-1";
    o.Handler = std::move(events);
    o.Cards = std::move(cards);
    o.RetryEvery = 300ms;
    o.Splits = splits;
    client_ = std::make_unique<LarkBridgeWSClient>(o);
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancel_ = cancel;
    // Start blocks until the context is cancelled or the client is closed. The context is copied
    // into the lambda, since the local one ends with the constructor.
    thread_ = std::thread([this, c = ctx] { (void)client_->Start(c); });
  }
  ~RunningClient() {
    // Cancel and close come before the join, which would otherwise wait for a Start that does not
    // end. The join in turn must come before client_ is destroyed, because the thread is using it.
    cancel_();
    (void)client_->Close();
    thread_.join();
  }

 private:
  std::unique_ptr<LarkBridgeWSClient> client_;
  std::function<void()> cancel_;
  std::thread thread_;
};

Frame partFrame(uint64_t seqID, const std::string& type, const std::string& messageID, size_t sum, size_t seq,
                const std::string& payload) {
  Frame f;
  f.SeqID = seqID;
  // The log ids and the trace id are derived from seqID, so a reply shows which part's frame it
  // was built from.
  f.LogID = seqID + 1000;
  f.Service = 7;
  f.Method = kFrameMethodData;
  f.Headers = {{"type", type}, {"message_id", messageID}, {"sum", std::to_string(sum)}, {"seq", std::to_string(seq)},
               {"trace_id", "t-" + std::to_string(seqID)}};
  f.Payload = payload;
  f.LogIDNew = "new-" + std::to_string(seqID);
  return f;
}

std::set<uint64_t> answeredSeqIDs(const FakeLarkPlatform& fake) {
  // A set tells which frames were answered but hides a second answer to the same frame. Frames of
  // other methods are left out.
  std::set<uint64_t> out;
  for (const auto& m : fake.ClientMessages()) {
    auto f = DecodeFrame(m.Data);
    if (m.Binary && f.ok() && f->Method == kFrameMethodData) out.insert(f->SeqID);
  }
  return out;
}

std::vector<ClientMessage> waitForReply(const FakeLarkPlatform& fake, uint64_t seqID) {
  return fake.WaitForClientMessages(1, 5s, [seqID](const ClientMessage& m) {
    // The decode result is checked before it is read, because the predicate sees every message the
    // client has sent, not just replies.
    auto f = DecodeFrame(m.Data);
    return m.Binary && f.ok() && f->Method == kFrameMethodData && f->SeqID == seqID;
  });
}

// A whole frame sent after others and answered: the frames before it have been
// taken off the connection by then, so a reply they were wrongly given shows.
// Any answer counts (an event type without a handler is answered with 500).
void sendAndAwaitMarker(FakeLarkPlatform& fake, uint64_t seqID) {
  Frame f;
  f.SeqID = seqID;
  f.LogID = seqID;
  f.Service = 7;
  f.Method = kFrameMethodData;
  // Without sum and seq the frame counts as whole, so it is answered at once whatever sets are
  // waiting.
  f.Headers = {{"type", "event"}, {"message_id", "marker-" + std::to_string(seqID)}};
  f.Payload = R"({"header":{"event_type":"marker"},"event":{}})";
  // A failed ASSERT leaves only this helper; the calling test goes on with its next line.
  ASSERT_TRUE(fake.SendBinary(*EncodeFrame(f)));
  ASSERT_EQ(waitForReply(fake, seqID).size(), 1u);
}

TEST(SplitPayloadsOnTheConnection, OnlyThePartThatCompletesTheEventIsAnsweredWithTheHandlersAnswer) {
  FakeLarkPlatform fake;
  // The handler runs while the client is working, so the list is locked there and again when the
  // test reads it.
  std::mutex mu;
  std::vector<std::string> texts;
  auto d = std::make_shared<EventDispatcher>();
  d->On("im.message.receive_v1", [&](const Context&, const Json& env) -> Result<std::optional<Json>> {
    std::lock_guard lk(mu);
    texts.push_back(env["event"]["message"]["content"].get<std::string>());
    // The answer holds the number of calls so far, so the reply further down also proves that this
    // was the first one.
    return std::optional<Json>(Json{{"handled", texts.size()}});
  });
  RunningClient run(fake, d);
  ASSERT_TRUE(fake.WaitForConnections(1, 5s));
  const std::string event =
      R"({"schema":"2.0","header":{"event_id":"e1","event_type":"im.message.receive_v1"},)"
      R"("event":{"message":{"message_id":"om_s","chat_id":"oc_1","message_type":"text","content":"{\"text\":\"大段文字)" +
      std::string(3000, 'x') + R"(\"}"},"sender":{"sender_id":{"open_id":"ou_1"},"sender_type":"user"}}})";
  // One byte into a three-byte character, so the first part ends in the middle of it and neither
  // part is valid text by itself.
  const size_t mid = event.find("大") + 1;  // inside the character
  const auto parts = cut(event, {mid, mid + 1500});
  // Sent as seq 1, 2, 0: the completing frame is the one of seq 0.
  Frame f1 = partFrame(51, "event", "frame-s", 3, 1, parts[1]);
  Frame f2 = partFrame(52, "event", "frame-s", 3, 2, parts[2]);
  Frame f0 = partFrame(53, "event", "frame-s", 3, 0, parts[0]);
  ASSERT_TRUE(fake.SendBinary(*EncodeFrame(f1)));
  ASSERT_TRUE(fake.SendBinary(*EncodeFrame(f2)));
  // The two parts stay unanswered before the last one comes.
  sendAndAwaitMarker(fake, 901);
  // Only the marker is answered: the two waiting parts must not get an error or an early
  // acknowledgement.
  EXPECT_EQ(answeredSeqIDs(fake), (std::set<uint64_t>{901}));
  ASSERT_TRUE(fake.SendBinary(*EncodeFrame(f0)));
  auto replies = waitForReply(fake, 53);
  ASSERT_EQ(replies.size(), 1u);
  sendAndAwaitMarker(fake, 902);
  // The second marker gives a wrong late answer to 51 or 52 time to show before the answers are
  // compared.
  EXPECT_EQ(answeredSeqIDs(fake), (std::set<uint64_t>{53, 901, 902}));
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], "{\"text\":\"大段文字" + std::string(3000, 'x') + "\"}");
  }
  auto got = DecodeFrame(replies[0].Data);
  ASSERT_TRUE(got.ok());
  // The reply is built on the completing frame: 53 + 1000 is the log id that partFrame gave the
  // part of seq 0, although it is the first part of the text.
  EXPECT_EQ(got->LogID, 1053u);
  EXPECT_EQ(got->LogIDNew, "new-53");
  // The headers of that frame come back unchanged and in order, with biz_rt added at the end.
  ASSERT_EQ(got->Headers.size(), f0.Headers.size() + 1);
  for (size_t i = 0; i < f0.Headers.size(); ++i) EXPECT_EQ(got->Headers[i], f0.Headers[i]);
  EXPECT_EQ(got->Headers.back().Key, "biz_rt");
  // The handler's JSON travels as base64 inside the reply's own JSON.
  EXPECT_EQ(*got->Payload, R"({"code":200,"headers":null,"data":")" + base64::Encode(R"({"handled":1})") + R"("})");
}

TEST(SplitPayloadsOnTheConnection, PartsSentBackToBackAreAnsweredOnThePartThatArrivedLast) {
  FakeLarkPlatform fake;
  std::atomic<int> handled{0};
  auto d = std::make_shared<EventDispatcher>();
  d->On("im.message.message_read_v1", [&](const Context&, const Json&) -> Result<std::optional<Json>> {
    // Counts whole events and not parts: 40 sets of three frames must give 40 calls.
    ++handled;
    return std::optional<Json>();
  });
  RunningClient run(fake, d);
  ASSERT_TRUE(fake.WaitForConnections(1, 5s));
  const std::string event = R"({"header":{"event_type":"im.message.message_read_v1"},"event":{"n":")" +
                            std::string(600, 'r') + R"("}})";
  const auto parts = cut(event, {200, 400});
  // Many sets, each sent as seq 1, 0, 2 with nothing in between: the part of
  // seq 2 arrives last and completes its set, so it is the one answered.
  constexpr int kSets = 40;
  std::set<uint64_t> last;
  for (int i = 0; i < kSets; ++i) {
    // Steps of 10 keep the three ids of each set apart from the next set's; the largest is 1392,
    // well below the marker's 9901.
    const uint64_t base = 1000 + 10 * i;
    const std::string id = "frame-b2b-" + std::to_string(i);
    ASSERT_TRUE(fake.SendBinary(*EncodeFrame(partFrame(base + 1, "event", id, 3, 1, parts[1]))));
    ASSERT_TRUE(fake.SendBinary(*EncodeFrame(partFrame(base, "event", id, 3, 0, parts[0]))));
    ASSERT_TRUE(fake.SendBinary(*EncodeFrame(partFrame(base + 2, "event", id, 3, 2, parts[2]))));
    last.insert(base + 2);
  }
  sendAndAwaitMarker(fake, 9901);
  // Waits for the 40 answers and the marker's; the messages themselves are read again below.
  fake.WaitForClientMessages(kSets + 1, 10s, [](const ClientMessage& m) { return m.Binary; });
  auto answered = answeredSeqIDs(fake);
  answered.erase(9901);
  // Comparing the whole set shows both that each completing frame was answered and that none of
  // the other 80 was.
  EXPECT_EQ(answered, last);
  EXPECT_EQ(handled.load(), kSets);
}

TEST(SplitPayloadsOnTheConnection, ASplitCardCallbackIsAnsweredOnceAndBadPartsNotAtAll) {
  FakeLarkPlatform fake;
  CapturedLog log;
  std::atomic<int> calls{0};
  Json toast = {{"toast", {{"type", "info"}, {"content", "好"}}}};
  // The client gets no event dispatcher here, only a card handler; the markers are answered all
  // the same.
  RunningClient run(fake, nullptr, [&](const Context&, std::string_view payload) -> Result<Json> {
    ++calls;
    // The handler compares the joined bytes with the whole callback, so a bad part that slipped in
    // would turn the answer into an error.
    if (payload != R"({"event":{"action":{"value":{"k":"v"}}}})") return Error::New("bad join");
    return toast;
  });
  ASSERT_TRUE(fake.WaitForConnections(1, 5s));
  const std::string callback = R"({"event":{"action":{"value":{"k":"v"}}}})";
  ASSERT_TRUE(fake.SendBinary(*EncodeFrame(partFrame(61, "card", "card-1", 2, 1, callback.substr(10)))));
  // The set's first part is filed before the bad ones come.
  sendAndAwaitMarker(fake, 911);
  // Seq 5 is out of range for a sum of 2. The next frame has a valid seq but a sum of 3, which
  // disagrees with the 2 already filed.
  ASSERT_TRUE(fake.SendBinary(*EncodeFrame(partFrame(62, "card", "card-1", 2, 5, "bad seq"))));
  ASSERT_TRUE(fake.SendBinary(*EncodeFrame(partFrame(63, "card", "card-1", 3, 0, "bad sum"))));
  sendAndAwaitMarker(fake, 912);
  // The part of seq 0 comes last and completes the set with the 10 bytes that were missing.
  ASSERT_TRUE(fake.SendBinary(*EncodeFrame(partFrame(64, "card", "card-1", 2, 0, callback.substr(0, 10)))));
  auto replies = waitForReply(fake, 64);
  ASSERT_EQ(replies.size(), 1u);
  sendAndAwaitMarker(fake, 913);
  // Neither the waiting part 61 nor the bad parts 62 and 63 got an answer, not even an error.
  EXPECT_EQ(answeredSeqIDs(fake), (std::set<uint64_t>{64, 911, 912, 913}));
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(*DecodeFrame(replies[0].Data)->Payload,
            R"({"code":200,"headers":null,"data":")" + base64::Encode(JsonDump(toast)) + R"("})");
  std::string logged = log.Take();
  EXPECT_NE(logged.find("split payload part dropped message_id=\"card-1\" sum=\"2\" seq=\"5\""), std::string::npos)
      << logged;
  EXPECT_NE(logged.find("split payload part dropped message_id=\"card-1\" sum=\"3\" seq=\"0\""), std::string::npos)
      << logged;
}

TEST(SplitPayloadsOnTheConnection, AnIncompleteSetIsDroppedOnTimeWithoutAnotherFrame) {
  FakeLarkPlatform fake;
  CapturedLog log;
  std::atomic<int> calls{0};
  auto d = std::make_shared<EventDispatcher>();
  d->On("im.message.receive_v1", [&](const Context&, const Json&) -> Result<std::optional<Json>> {
    ++calls;
    return std::optional<Json>();
  });
  SplitPayloadLimits quick;
  // The real clock runs in this test, so the deadline is made short.
  quick.Expiry = 300ms;
  RunningClient run(fake, d, {}, quick);
  ASSERT_TRUE(fake.WaitForConnections(1, 5s));
  const std::string event = R"({"header":{"event_type":"im.message.receive_v1"},"event":{}})";
  // No other frame is sent until the set has expired, so the drop has to come from the client's
  // own timing and not from the next Add.
  ASSERT_TRUE(fake.SendBinary(*EncodeFrame(partFrame(71, "event", "late", 2, 0, event.substr(0, 5)))));
  bool expired = false;
  for (int i = 0; i < 1000 && !expired; ++i) {  // 10 s at most, for a loaded machine
    std::this_thread::sleep_for(10ms);
    // Take keeps the earlier lines, so the message is found even if it was logged between two
    // polls.
    expired = log.Take().find("split payload expired message_id=\"late\" parts=1/2") != std::string::npos;
  }
  EXPECT_TRUE(expired) << log.Take();
  // Its other part, too late, completes nothing; a whole frame is still answered.
  ASSERT_TRUE(fake.SendBinary(*EncodeFrame(partFrame(72, "event", "late", 2, 1, event.substr(5)))));
  // A sum of 1 makes this frame whole, so it is handled at once while the late part goes on
  // waiting under its own id.
  ASSERT_TRUE(fake.SendBinary(*EncodeFrame(partFrame(73, "event", "whole", 1, 0, event))));
  ASSERT_EQ(waitForReply(fake, 73).size(), 1u);
  sendAndAwaitMarker(fake, 921);
  EXPECT_EQ(answeredSeqIDs(fake), (std::set<uint64_t>{73, 921}));
  // The one call comes from the whole frame; the two halves of "late" never met.
  EXPECT_EQ(calls.load(), 1);
}

}  // namespace
}  // namespace kivo::lark
