// The io_uring loops share out new connections: a loop declines only while it holds clearly
// more than an even share, and the loop it leaves them to is woken once, not once per decline,
// and not at all while it waits for the listener.
#include "server/accept_balance.h"

#include <gtest/gtest.h>

namespace zelbor::server {
namespace {

void hold(AcceptBalance& balance, std::size_t loop, int connections) {
  for (int i = 0; i < connections; ++i) {
    balance.opened(loop);
  }
}

TEST(AcceptBalance, DeclinesOnlyWellAboveAnEvenShare) {
  struct Case {
    int held[4];
    bool first_over;
  };
  const Case cases[] = {
      {{0, 0, 0, 0}, false},     // nothing held yet: everyone accepts
      {{1, 0, 0, 0}, false},     // one connection is within the slack
      {{2, 0, 0, 0}, true},      // two on one loop while three hold none
      {{18, 16, 15, 15}, false}, // share 16: up to 18 is even enough
      {{20, 14, 15, 15}, true},  // 20 of 64 is not
      {{1089, 1024, 1000, 983}, false},
      {{1100, 1000, 1000, 996}, true},
  };
  for (const Case& c : cases) {
    AcceptBalance balance(4);
    for (int i = 0; i < 4; ++i) {
      balance.join(i);
      hold(balance, static_cast<std::size_t>(i), c.held[i]);
    }
    EXPECT_EQ(balance.over_share(0), c.first_over)
        << c.held[0] << " of " << c.held[0] + c.held[1] << "+" << c.held[2] << "+" << c.held[3];
  }
}

TEST(AcceptBalance, ClosedConnectionsLeaveTheCount) {
  AcceptBalance balance(2);
  balance.join(10);
  balance.join(11);
  hold(balance, 0, 10);
  EXPECT_TRUE(balance.over_share(0));
  for (int i = 0; i < 10; ++i) {
    balance.closed(0);
  }
  EXPECT_FALSE(balance.over_share(0));
}

TEST(AcceptBalance, OneLoopNeverDeclines) {
  AcceptBalance balance(1);
  balance.join(10);
  hold(balance, 0, 1000);
  EXPECT_FALSE(balance.over_share(0));
}

TEST(AcceptBalance, WakesTheLightestLoopOnceUntilItHasWoken) {
  AcceptBalance balance(3);
  balance.join(10);
  balance.join(11);
  balance.join(12);
  hold(balance, 0, 30);
  hold(balance, 1, 5);
  hold(balance, 2, 9);
  ASSERT_EQ(balance.lightest(), 1U);
  EXPECT_EQ(balance.wake_fd(1), 11);
  EXPECT_TRUE(balance.take_wake_up(1));
  EXPECT_FALSE(balance.take_wake_up(1)); // still pending: not sent again
  balance.woken(1);
  EXPECT_TRUE(balance.take_wake_up(1));
}

TEST(AcceptBalance, LeavesALoopThatWaitsForTheListenerUnwoken) {
  AcceptBalance balance(2);
  balance.join(10);
  balance.join(11);
  hold(balance, 0, 30);
  balance.set_waiting_for_listener(1, true);
  EXPECT_FALSE(balance.take_wake_up(1)); // the listener wakes it for the next connection
  balance.set_waiting_for_listener(1, false);
  EXPECT_TRUE(balance.take_wake_up(1)); // its wait ended: it may have gone to sleep without one
  EXPECT_FALSE(balance.take_wake_up(1));
}

} // namespace
} // namespace zelbor::server
