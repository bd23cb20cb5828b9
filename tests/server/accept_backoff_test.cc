// The accept back-off: which errors pause accepting, how the delay grows and is written, and how
// the loops take turns probing the listener while a run of failures lasts.
#include "server/accept_backoff.h"

#include <cerrno>
#include <gtest/gtest.h>

namespace zelbor::server {
namespace {

using namespace std::chrono_literals;

TEST(AcceptBackoff, TheDelayDoublesFromFiveMillisecondsUpToOneSecond) {
  const struct {
    int failures;
    long delay_ms;
    const char* written;
  } cases[] = {
      {1, 5, "5ms"},     {2, 10, "10ms"},   {3, 20, "20ms"}, {4, 40, "40ms"},
      {7, 320, "320ms"}, {8, 640, "640ms"}, {9, 1000, "1s"}, {40, 1000, "1s"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.failures);
    EXPECT_EQ(accept_retry_delay_ms(row.failures), row.delay_ms);
    EXPECT_EQ(format_delay(row.delay_ms), row.written);
  }
  EXPECT_EQ(format_delay(2000), "2s");
  EXPECT_EQ(format_delay(1500), "1500ms");
}

TEST(AcceptBackoff, ShortagesPauseAcceptingAndFailedConnectionsAreSkipped) {
  const struct {
    int code;
    bool shortage;
    bool connection_failure;
  } cases[] = {
      {EMFILE, true, false},     {ENFILE, true, false},       {ENOBUFS, true, false},
      {ENOMEM, true, false},     {ECONNABORTED, false, true}, {EINTR, false, true},
      {ECONNRESET, false, true}, {ETIMEDOUT, false, true},    {EPROTO, false, true},
      {EBADF, false, false},     {EINVAL, false, false},      {ENOTSOCK, false, false},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.code);
    EXPECT_EQ(is_resource_shortage(row.code), row.shortage);
    EXPECT_EQ(is_connection_failure(row.code), row.connection_failure);
  }
}

TEST(AcceptBackoff, WhileFailuresLastOneLoopAtATimeProbesAfterThePause) {
  AcceptBackoff backoff;
  const AcceptBackoff::Clock::time_point start{};
  AcceptBackoff::Clock::duration wait{};
  ASSERT_TRUE(backoff.may_accept(start, wait)); // no failure yet: every loop accepts

  EXPECT_EQ(backoff.record_shortage(Error{"accept4: too many open files", EMFILE}, start), 5ms);
  EXPECT_TRUE(backoff.failing());
  EXPECT_FALSE(backoff.may_accept(start + 2ms, wait));
  EXPECT_EQ(wait, 3ms); // the rest of the pause

  // The pause is over: the first loop to look probes, the others wait for it.
  EXPECT_TRUE(backoff.may_accept(start + 5ms, wait));
  EXPECT_FALSE(backoff.may_accept(start + 5ms, wait));
  EXPECT_GT(wait, 0ms);
  backoff.end_probe(); // it found no connection: the run of failures goes on
  EXPECT_TRUE(backoff.failing());
  EXPECT_TRUE(backoff.may_accept(start + 6ms, wait));

  // Failing again doubles the delay; one success anywhere ends the run.
  EXPECT_EQ(backoff.record_shortage(Error{"accept4: too many open files", EMFILE}, start + 6ms),
            10ms);
  backoff.record_success();
  EXPECT_FALSE(backoff.failing());
  EXPECT_TRUE(backoff.may_accept(start + 6ms, wait));
  EXPECT_TRUE(backoff.may_accept(start + 6ms, wait));
  EXPECT_EQ(backoff.record_shortage(Error{"accept4: too many open files", EMFILE}, start + 7ms),
            5ms);
}

} // namespace
} // namespace zelbor::server
