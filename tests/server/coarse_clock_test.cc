// The loops stamp the Date header from the coarse clock: it must be the wall clock, at most a
// tick behind the precise one.
#include "server/coarse_clock.h"

#include <ctime>
#include <gtest/gtest.h>

namespace zelbor::server {
namespace {

TEST(CoarseClock, IsTheWallClockToTheSecond) {
  const std::time_t before = std::time(nullptr);
  const std::time_t coarse = coarse_seconds();
  const std::time_t after = std::time(nullptr);
  EXPECT_GE(coarse, before - 1);
  EXPECT_LE(coarse, after);
}

} // namespace
} // namespace zelbor::server
