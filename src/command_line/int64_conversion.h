// Conversion of an option's value to a signed 64-bit integer, with the base prefixes and digit
// separators that the command line accepts.
#pragma once

#include <cstdint>
#include <string_view>

namespace zelbor::command_line {

enum class ConversionError { parse_error, out_of_range };

struct Int64Conversion {
  bool ok = false;
  std::int64_t value = 0;
  ConversionError error = ConversionError::parse_error;
};

// Signed 64-bit integer with optional sign, base prefixes 0x/0X, 0b/0B, 0o/0O, a leading 0 for
// octal, and single underscores between digits (or after a base prefix).
Int64Conversion parse_int64(std::string_view text);

} // namespace zelbor::command_line
