// Quoting of option values in messages.
#include "command_line/quote.h"

#include <array>
#include <cstdint>

namespace zelbor::command_line {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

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

} // namespace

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

} // namespace zelbor::command_line
