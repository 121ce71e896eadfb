// In the real executable: a chat message whose event frame the
// platform cuts in three, the parts arriving out of order, reaches its session
// once, and only the part that arrives last (completing the set) is answered.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "e2e/lark_events.h"
#include "e2e/lark_service_fixture.h"

namespace kivo::e2e {
namespace {

using namespace std::chrono_literals;

using SplitMessageE2E = LarkServiceTest;

// The frames the service answered, by SeqID.
std::set<uint64_t> AnsweredFrames(const fakes::FakeLarkPlatform& fake, const std::vector<EventFrame>& of) {
  std::set<uint64_t> out;
  for (const auto& m : fake.ClientMessages()) {
    auto f = fakes::DecodeFakeFrame(m.Data);
    if (!m.Binary || !f || f->Method != 1) continue;
    for (const auto& e : of) {
      if (e.Seq == f->SeqID) out.insert(f->SeqID);
    }
  }
  return out;
}

// A whole frame of an event the service only acknowledges, sent after others
// and answered: the frames before it have been taken off the connection by then.
void SendAndAwaitMarker(fakes::FakeLarkPlatform& fake, const std::string& id) {
  const EventFrame marker = EventDataFrame(MessageReadEvent("ev-" + id, {id}), "frame-" + id);
  ASSERT_TRUE(fake.SendBinary(marker.Bytes));
  ASSERT_TRUE(WaitForFrameAnswer(fake, marker.Seq).has_value());
}

TEST_F(SplitMessageE2E, AMessageSplitInThreeReachesItsSessionOnceAndOnlyTheLastPartIsAnswered) {
  StartService();
  const std::string typed = box_.root() + "/typed.log";
  // Each time the line is typed and run, the file gets one more line.
  const std::string text = "echo 分段-$((6*7)) >> " + typed;
  const EventFrame whole = ChatMessageFrame({"om_split", "oc_split", "group", "ou_dev", text});
  const std::string payload = FramePayload(whole);
  const size_t inside = payload.find("分") + 1;  // a cut inside the character
  ASSERT_NE(inside, std::string::npos + 1);
  const auto parts = SplitFrame(whole, {inside, (inside + payload.size()) / 2});
  ASSERT_EQ(parts.size(), 3u);

  // seq 2, then 0, then 1; the first two stay unanswered and start nothing.
  ASSERT_TRUE(fake_.SendBinary(parts[2].Bytes));
  ASSERT_TRUE(fake_.SendBinary(parts[0].Bytes));
  SendAndAwaitMarker(fake_, "om_split_marker_1");
  EXPECT_TRUE(AnsweredFrames(fake_, parts).empty());
  EXPECT_TRUE(Sessions().empty());
  ASSERT_TRUE(fake_.SendBinary(parts[1].Bytes));

  auto answer = WaitForFrameAnswer(fake_, parts[1].Seq);
  ASSERT_TRUE(answer.has_value()) << kivo_->Stderr();
  EXPECT_EQ(answer->Code, 200);
  const std::string id = SessionIDOfChat("oc_split");
  ASSERT_FALSE(id.empty()) << kivo_->Stderr();
  ASSERT_TRUE(WaitUntil([&] { return ReadText(typed) == "分段-42\n"; })) << ReadText(typed) << kivo_->Stderr();
  // Nothing more comes: typed once, one session, the earlier parts never answered.
  SendAndAwaitMarker(fake_, "om_split_marker_2");
  EXPECT_EQ(ReadText(typed), "分段-42\n");
  EXPECT_EQ(Sessions().size(), 1u);
  EXPECT_EQ(AnsweredFrames(fake_, parts), (std::set<uint64_t>{parts[1].Seq}));
}

}  // namespace
}  // namespace kivo::e2e
