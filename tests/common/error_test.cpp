// The assertions stay on in this file whatever the build type: the Result
// made from a success Error must stop here.
#undef NDEBUG
#include "common/error.h"

#include <gtest/gtest.h>

namespace kivo {
namespace {

TEST(ErrorTest, SuccessAndWrapOfSuccess) {
  Error ok;
  EXPECT_TRUE(ok.ok());
  EXPECT_FALSE(static_cast<bool>(ok));
  EXPECT_EQ(ok.message(), "");
  Error wrapped = Error::Wrap("context", ok);
  EXPECT_TRUE(wrapped.ok());
  EXPECT_TRUE(Error::Join(Error(), Error()).ok());
}

TEST(ErrorTest, WrapChainKeepsSentinelMatchable) {
  const Error sentinel = Error::New("not found");
  Error e = Error::Wrap("load session", Error::Wrap("open store", Error::Wrap("read row", sentinel)));
  EXPECT_EQ(e.message(), "load session: open store: read row: not found");
  EXPECT_TRUE(e.Is(sentinel));
  EXPECT_TRUE(Is(e, sentinel));
  // Identity, not text: an equal message created apart does not match.
  EXPECT_FALSE(e.Is(Error::New("not found")));
  EXPECT_EQ(e.Cause().message(), "open store: read row: not found");
  EXPECT_TRUE(e.Cause().Cause().Cause().Is(sentinel));
  EXPECT_TRUE(sentinel.Cause().ok());
}

TEST(ErrorTest, WithCauseKeepsTextAndMatch) {
  const Error sentinel = Error::New("boom");
  Error e = Error::WithCause("request failed (boom) after 3 tries", sentinel);
  EXPECT_EQ(e.message(), "request failed (boom) after 3 tries");
  EXPECT_TRUE(e.Is(sentinel));
}

TEST(ErrorTest, JoinMatchesEveryMemberAndDropsSuccess) {
  const Error a = Error::New("first");
  const Error b = Error::New("second");
  const Error other = Error::New("other");
  Error j = Error::Join({a, Error(), Error::Wrap("ctx", b)});
  EXPECT_FALSE(j.ok());
  EXPECT_EQ(j.message(), "first\nctx: second");
  EXPECT_TRUE(j.Is(a));
  EXPECT_TRUE(j.Is(b));
  EXPECT_FALSE(j.Is(other));
  // A wrap around a join still reaches the members.
  EXPECT_TRUE(Error::Wrap("outer", j).Is(b));
  // One failure among successes is that failure itself.
  Error single = Error::Join(Error(), a);
  EXPECT_EQ(single.message(), "first");
  EXPECT_TRUE(single.Is(a));
}

TEST(ErrorTest, ResultHoldsValueOrError) {
  Result<int> good = 7;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  EXPECT_TRUE(good.error().ok());
  Result<int> bad = Error::New("nope");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "nope");
  EXPECT_EQ(bad.value_or(3), 3);
}

// Only this file makes a Result of it, so the asserting constructor is the
// only one there is.
struct OnlyHere {};

TEST(ErrorDeathTest, ResultFromSuccessErrorAsserts) {
  EXPECT_DEATH({ Result<OnlyHere> r = Error(); (void)r; }, "never from a success Error");
  Result<OnlyHere> failed = Error::New("real failure");
  EXPECT_FALSE(failed.ok());
}

}  // namespace
}  // namespace kivo
