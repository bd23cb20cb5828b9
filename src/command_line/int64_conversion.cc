// Conversion of an option's value to a signed 64-bit integer.
#include "command_line/int64_conversion.h"

#include <limits>

namespace zelbor::command_line {
namespace {

int digit_value(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'z') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'Z') {
    return c - 'A' + 10;
  }
  return -1;
}

Int64Conversion conversion_error(ConversionError error) {
  return {.ok = false, .value = 0, .error = error};
}

} // namespace

Int64Conversion parse_int64(std::string_view text) {
  std::size_t position = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    position = 1;
  }

  // What came just before the current character; an underscore may follow a digit or a base
  // prefix, and the text must end in a digit.
  enum class Previous { nothing, prefix, digit, underscore };
  Previous previous = Previous::nothing;
  int base = 10;
  if (text.size() - position >= 2 && text[position] == '0') {
    switch (text[position + 1]) {
    case 'x':
    case 'X':
      base = 16;
      position += 2;
      break;
    case 'b':
    case 'B':
      base = 2;
      position += 2;
      break;
    case 'o':
    case 'O':
      base = 8;
      position += 2;
      break;
    default:
      // A bare leading zero selects octal and counts as a prefix, so "0_12" is octal 12.
      base = 8;
      position += 1;
      break;
    }
    previous = Previous::prefix;
  }

  constexpr std::uint64_t kMaxMagnitude = std::numeric_limits<std::int64_t>::max();
  const std::uint64_t limit = negative ? kMaxMagnitude + 1 : kMaxMagnitude;
  const auto unsigned_base = static_cast<std::uint64_t>(base);
  std::uint64_t magnitude = 0;
  bool too_large = false;
  // The whole text is checked before the range, so a malformed number is a parse error even
  // when its digits alone would already be out of range.
  for (; position < text.size(); ++position) {
    const char c = text[position];
    if (c == '_') {
      if (previous != Previous::digit && previous != Previous::prefix) {
        return conversion_error(ConversionError::parse_error);
      }
      previous = Previous::underscore;
      continue;
    }
    const int digit = digit_value(c);
    if (digit < 0 || digit >= base) {
      return conversion_error(ConversionError::parse_error);
    }
    const auto unsigned_digit = static_cast<std::uint64_t>(digit);
    if (!too_large && magnitude > (limit - unsigned_digit) / unsigned_base) {
      too_large = true;
    }
    if (!too_large) {
      magnitude = magnitude * unsigned_base + unsigned_digit;
    }
    previous = Previous::digit;
  }
  if (previous != Previous::digit) {
    return conversion_error(ConversionError::parse_error);
  }
  if (too_large) {
    return conversion_error(ConversionError::out_of_range);
  }

  std::int64_t value = 0;
  if (!negative) {
    value = static_cast<std::int64_t>(magnitude);
  } else if (magnitude == kMaxMagnitude + 1) {
    value = std::numeric_limits<std::int64_t>::min();
  } else {
    value = -static_cast<std::int64_t>(magnitude);
  }
  return {.ok = true, .value = value, .error = ConversionError::parse_error};
}

} // namespace zelbor::command_line
