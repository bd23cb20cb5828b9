// The "Date" value in IMF-fixdate form (RFC 9110, section 5.6.7) for instants whose calendar is
// easy to get wrong, written into a buffer of exactly its length, and always in GMT.
#include "http/http_date.h"

#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>

namespace zelbor::http {
namespace {

std::string formatted(std::time_t seconds) {
  // Exactly sized, so that a byte written past the end is an AddressSanitizer error.
  auto out = std::make_unique<char[]>(kImfFixdateLength);
  format_imf_fixdate(seconds, out.get());
  return std::string(out.get(), kImfFixdateLength);
}

TEST(HttpDate, FormatsKnownInstants) {
  struct Case {
    std::time_t seconds;
    const char* expected;
  };
  const Case cases[] = {
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"}, // the example of RFC 9110
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},  // leap day of a year divisible by 400
      {1078012800, "Sun, 29 Feb 2004 00:00:00 GMT"}, // leap day of an ordinary leap year
      {1709164800, "Thu, 29 Feb 2024 00:00:00 GMT"},
      {4107542399, "Sun, 28 Feb 2100 23:59:59 GMT"}, // 2100 is not a leap year:
      {4107542400, "Mon, 01 Mar 2100 00:00:00 GMT"}, // March follows February 28
      {1704067199, "Sun, 31 Dec 2023 23:59:59 GMT"},
      {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(formatted(c.seconds), c.expected);
  }
}

TEST(HttpDate, IgnoresTheLocalTimeZone) {
  const char* previous = std::getenv("TZ");
  const std::optional<std::string> saved =
      previous != nullptr ? std::optional<std::string>(previous) : std::nullopt;
  ::setenv("TZ", "ZZZ-5:30", 1);
  ::tzset();
  const std::string text = formatted(784111777);
  if (saved) {
    ::setenv("TZ", saved->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  EXPECT_EQ(text, "Sun, 06 Nov 1994 08:49:37 GMT");
}

TEST(HttpDate, CacheFollowsTheSecond) {
  DateCache cache;
  cache.refresh(784111777);
  EXPECT_EQ(cache.text(), "Sun, 06 Nov 1994 08:49:37 GMT");
  cache.refresh(784111777);
  EXPECT_EQ(cache.text(), "Sun, 06 Nov 1994 08:49:37 GMT");
  cache.refresh(784111778);
  EXPECT_EQ(cache.text(), "Sun, 06 Nov 1994 08:49:38 GMT");
  cache.refresh(0);
  EXPECT_EQ(cache.text(), "Thu, 01 Jan 1970 00:00:00 GMT");
}

} // namespace
} // namespace zelbor::http
