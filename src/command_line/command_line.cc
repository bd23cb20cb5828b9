// The server's command line: walks the arguments for the one option, `port`, converts its value
// to a signed 64-bit integer and builds the usage and error texts that end the process.
#include "command_line/command_line.h"

#include <array>
#include <cerrno>
#include <limits>
#include <optional>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace zelbor::command_line {
namespace {

constexpr std::string_view kPortName = "port";
constexpr std::string_view kPortTypeWord = "int";
constexpr std::string_view kPortUsage = "Port to listen on";
constexpr int kErrorStatus = 2;

constexpr char kHexDigits[] = "0123456789abcdef";

// ---- Quoting of values in messages ------------------------------------------------------------
//
// A value is shown in double quotes with `"` and `\` escaped. Printable characters of valid
// UTF-8 appear as they are. C0 controls use the short C escapes (\a \b \f \n \r \t \v) or \xNN,
// DEL is \x7f; any byte that is not part of a valid UTF-8 sequence (stray continuation bytes,
// overlong forms, encoded surrogates, code points past U+10FFFF, truncated sequences) is shown
// as \xNN on its own, so the operator sees exactly the bytes that were typed. Code points that
// would be invisible or confusing in a terminal (C1 controls, spaces other than U+0020, format
// and bidirectional controls, line and paragraph separators, private use, noncharacters) are
// \uNNNN, or \UNNNNNNNN above U+FFFF. Hex digits are lower case.

struct CodePointRange {
  char32_t first;
  char32_t last;
};

// Not printable for our purposes; everything else that decodes is shown as it is.
constexpr std::array<CodePointRange, 19> kUnprintableRanges{{
    {0x0080, 0x009f},    // C1 controls
    {0x00a0, 0x00a0},    // no-break space
    {0x00ad, 0x00ad},    // soft hyphen
    {0x061c, 0x061c},    // Arabic letter mark
    {0x1680, 0x1680},    // Ogham space mark
    {0x180e, 0x180e},    // Mongolian vowel separator
    {0x2000, 0x200f},    // spaces of other widths, zero-width characters, direction marks
    {0x2028, 0x202f},    // line and paragraph separators, embeddings, narrow no-break space
    {0x205f, 0x2064},    // medium mathematical space, word joiner, invisible operators
    {0x2066, 0x206f},    // isolates and deprecated format characters
    {0x3000, 0x3000},    // ideographic space
    {0xe000, 0xf8ff},    // private use
    {0xfdd0, 0xfdef},    // noncharacters
    {0xfeff, 0xfeff},    // byte order mark
    {0xfff9, 0xfffb},    // interlinear annotation
    {0x110bd, 0x110bd},  // Kaithi number sign
    {0x1d173, 0x1d17a},  // musical format characters
    {0xe0000, 0xe007f},  // tags
    {0xf0000, 0x10ffff}, // supplementary private use planes
}};

bool is_printable(char32_t code_point) {
  if (code_point < 0x20 || code_point == 0x7f) {
    return false;
  }
  if ((code_point & 0xfffe) == 0xfffe) {
    return false; // U+xFFFE and U+xFFFF are noncharacters in every plane
  }
  for (const CodePointRange& range : kUnprintableRanges) {
    if (code_point >= range.first && code_point <= range.last) {
      return false;
    }
  }
  return true;
}

struct Decoded {
  char32_t code_point = 0;
  std::size_t length = 0; // 0: the byte at the position does not start a valid sequence
};

// Decodes one UTF-8 sequence at `position`, accepting only the shortest form of a scalar value.
Decoded decode_utf8(std::string_view text, std::size_t position) {
  const auto lead = static_cast<unsigned char>(text[position]);
  std::size_t length = 0;
  char32_t code_point = 0;
  char32_t smallest = 0;
  if (lead < 0x80) {
    return {lead, 1};
  } else if (lead >= 0xc0 && lead < 0xe0) {
    length = 2;
    code_point = lead & 0x1fU;
    smallest = 0x80;
  } else if (lead >= 0xe0 && lead < 0xf0) {
    length = 3;
    code_point = lead & 0x0fU;
    smallest = 0x800;
  } else if (lead >= 0xf0 && lead < 0xf8) {
    length = 4;
    code_point = lead & 0x07U;
    smallest = 0x10000;
  } else {
    return {};
  }
  if (text.size() - position < length) {
    return {};
  }
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[position + i]);
    if ((next & 0xc0U) != 0x80U) {
      return {};
    }
    code_point = (code_point << 6) | (next & 0x3fU);
  }
  if (code_point < smallest || code_point > 0x10ffff ||
      (code_point >= 0xd800 && code_point <= 0xdfff)) {
    return {};
  }
  return {code_point, length};
}

void append_hex(std::string& out, std::uint32_t value, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
    out.push_back(kHexDigits[(value >> shift) & 0xfU]);
  }
}

std::string quote(std::string_view text) {
  std::string out = "\"";
  for (std::size_t position = 0; position < text.size();) {
    const Decoded decoded = decode_utf8(text, position);
    if (decoded.length == 0) {
      out += "\\x";
      append_hex(out, static_cast<unsigned char>(text[position]), 2);
      ++position;
      continue;
    }
    const char32_t code_point = decoded.code_point;
    switch (code_point) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\a':
      out += "\\a";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\v':
      out += "\\v";
      break;
    default:
      if (is_printable(code_point)) {
        out.append(text.substr(position, decoded.length));
      } else if (code_point < 0x80) {
        out += "\\x";
        append_hex(out, code_point, 2);
      } else if (code_point <= 0xffff) {
        out += "\\u";
        append_hex(out, code_point, 4);
      } else {
        out += "\\U";
        append_hex(out, code_point, 8);
      }
      break;
    }
    position += decoded.length;
  }
  out += '"';
  return out;
}

// ---- Number conversion ------------------------------------------------------------------------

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

// ---- Outcomes ---------------------------------------------------------------------------------

ParseResult help(std::string_view program_name) {
  return {.outcome = Outcome::help,
          .port = kDefaultPort,
          .diagnostics = usage_text(program_name),
          .exit_status = 0};
}

ParseResult failure(std::string_view program_name, std::string message) {
  message += '\n';
  message += usage_text(program_name);
  return {.outcome = Outcome::error,
          .port = kDefaultPort,
          .diagnostics = std::move(message),
          .exit_status = kErrorStatus};
}

std::string concat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (const std::string_view part : parts) {
    out += part;
  }
  return out;
}

// Normally one write; the loop only matters if a signal or a full pipe splits it.
void write_to_stderr(std::string_view text) {
  for (int attempt = 0; attempt < 64 && !text.empty(); ++attempt) {
    const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return; // Standard error is gone: there is nowhere to report that.
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

} // namespace

std::string usage_text(std::string_view program_name) {
  // The option line "  -port int" is longer than four characters, so its usage text goes on the
  // next line after four spaces and a tab; the default is shown because it is not zero.
  return concat({"Usage of ", program_name, ":\n", "  -", kPortName, " ", kPortTypeWord, "\n    \t",
                 kPortUsage, " (default ", std::to_string(kDefaultPort), ")\n"});
}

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

ParseResult parse(std::string_view program_name, std::span<const std::string_view> arguments) {
  ParseResult result;
  std::size_t next = 0;
  while (next < arguments.size()) {
    const std::string_view argument = arguments[next];
    // A lone "-" or anything not starting with a dash ends the options; the rest is ignored.
    if (argument.size() < 2 || argument[0] != '-') {
      break;
    }
    std::size_t dashes = 1;
    if (argument[1] == '-') {
      if (argument.size() == 2) {
        break; // "--" ends the options.
      }
      dashes = 2;
    }
    std::string_view name = argument.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return failure(program_name, concat({"bad flag syntax: ", argument}));
    }
    ++next;

    std::optional<std::string_view> value;
    if (const std::size_t equals = name.find('=', 1); equals != std::string_view::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }

    if (name != kPortName) {
      if (name == "help" || name == "h") {
        return help(program_name);
      }
      return failure(program_name, concat({"flag provided but not defined: -", name}));
    }

    // Without "=", the next argument is the value whatever it looks like ("-port -1").
    if (!value && next < arguments.size()) {
      value = arguments[next];
      ++next;
    }
    if (!value) {
      return failure(program_name, concat({"flag needs an argument: -", name}));
    }

    const Int64Conversion converted = parse_int64(*value);
    if (!converted.ok) {
      const std::string_view reason =
          converted.error == ConversionError::out_of_range ? "value out of range" : "parse error";
      return failure(program_name,
                     concat({"invalid value ", quote(*value), " for flag -", name, ": ", reason}));
    }
    result.port = converted.value; // A later occurrence replaces an earlier one.
  }
  return result;
}

std::int64_t parse_port_or_exit(int argc, char** argv) {
  const std::string_view program_name = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  std::vector<std::string_view> arguments;
  if (argc > 1) {
    const std::span<char*> given(argv + 1, static_cast<std::size_t>(argc - 1));
    arguments.assign(given.begin(), given.end());
  }
  const ParseResult result = parse(program_name, arguments);
  if (result.outcome == Outcome::run) {
    return result.port;
  }
  write_to_stderr(result.diagnostics);
  ::_exit(result.exit_status);
}

} // namespace zelbor::command_line
