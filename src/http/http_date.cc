// IMF-fixdate formatting by hand: strftime would depend on the locale, and gmtime_r plus a few
// table lookups is all the format needs.
#include "http/http_date.h"

#include <time.h>

namespace zelbor::http {
namespace {

constexpr const char* kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Needs a value from 0 to 99; outside that range the characters written are not digits.
char* put_two_digits(char* out, int value) {
  *out++ = static_cast<char>('0' + value / 10);
  *out++ = static_cast<char>('0' + value % 10);
  return out;
}

char* put_three_letters(char* out, const char* name) {
  *out++ = name[0];
  *out++ = name[1];
  *out++ = name[2];
  return out;
}

} // namespace

// Writes no terminating NUL, so a caller must take the length from kImfFixdateLength, as
// DateCache::text() does.
void format_imf_fixdate(std::time_t seconds, char* out) {
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  out = put_three_letters(out, kDayNames[utc.tm_wday]);
  *out++ = ',';
  *out++ = ' ';
  out = put_two_digits(out, utc.tm_mday);
  *out++ = ' ';
  out = put_three_letters(out, kMonthNames[utc.tm_mon]);
  *out++ = ' ';
  // tm_year counts from 1900, so 94 gives 1994, written as 19 and then 94. The remainder keeps
  // both halves within two digits, and with them the fixed length.
  const int year = (utc.tm_year + 1900) % 10000;
  out = put_two_digits(out, year / 100);
  out = put_two_digits(out, year % 100);
  *out++ = ' ';
  out = put_two_digits(out, utc.tm_hour);
  *out++ = ':';
  out = put_two_digits(out, utc.tm_min);
  *out++ = ':';
  out = put_two_digits(out, utc.tm_sec);
  *out++ = ' ';
  *out++ = 'G';
  *out++ = 'M';
  *out = 'T';
}

// Compares for equality, not order, so a clock set back also brings a new text.
void DateCache::refresh(std::time_t now) {
  if (now == formatted_for_) {
    return;
  }
  formatted_for_ = now;
  format_imf_fixdate(now, text_);
}

} // namespace zelbor::http
