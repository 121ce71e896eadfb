#include "app/service_queues.h"

#include <csignal>
#include <thread>

#include <gtest/gtest.h>

namespace kivo::app {
namespace {

TEST(ServiceQueuesTest, EachQueueHoldsOneEntryAndDropsTheRest) {
  OneEntryQueue stop, signal, serve;
  ASSERT_TRUE(stop.ok() && signal.ok() && serve.ok());
  EXPECT_TRUE(stop.Put(1));
  EXPECT_FALSE(stop.Put(2));  // a second stop request while one is pending
  Wake w = WaitForFirst(stop, signal, serve);
  EXPECT_EQ(w.by, Woken::Stop);
  EXPECT_EQ(w.value, 1);
  // Taken once, the stop stays taken: the service stops only once.
  EXPECT_FALSE(stop.Put(3));

  std::thread ender([&] { serve.Put(7); });
  w = WaitForFirst(stop, signal, serve);
  ender.join();
  EXPECT_EQ(w.by, Woken::ServeEnded);
}

TEST(ServiceQueuesTest, SignalsReachTheQueueWhileDeliveryLastsAndNotAfter) {
  OneEntryQueue stop, signal, serve;
  {
    SignalDelivery delivery(signal);
    ASSERT_EQ(::raise(SIGTERM), 0);  // without the delivery this would end the test
    ASSERT_EQ(::raise(SIGINT), 0);   // dropped: one is pending
    Wake w = WaitForFirst(stop, signal, serve);
    EXPECT_EQ(w.by, Woken::Signal);
    EXPECT_EQ(w.value, SIGTERM);
    EXPECT_EQ(SignalName(w.value), "terminated");
  }
  EXPECT_EQ(SignalName(SIGINT), "interrupt");
  // The earlier handling is back.
  struct sigaction now{};
  ::sigaction(SIGTERM, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

}  // namespace
}  // namespace kivo::app
