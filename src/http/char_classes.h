// Byte classes of RFC 9110 and RFC 9112 as 256-entry tables, so every test is one load.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace zelbor::http::chars {

namespace detail {

constexpr bool is_alpha(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
constexpr bool is_digit(int c) {
  return c >= '0' && c <= '9';
}

// tchar (RFC 9110, section 5.6.2).
constexpr bool is_tchar(int c) {
  if (is_alpha(c) || is_digit(c)) {
    return true;
  }
  switch (c) {
  case '!':
  case '#':
  case '$':
  case '%':
  case '&':
  case '\'':
  case '*':
  case '+':
  case '-':
  case '.':
  case '^':
  case '_':
  case '`':
  case '|':
  case '~':
    return true;
  default:
    return false;
  }
}

// field-vchar / obs-text plus SP and HTAB: what may appear inside a field value
// (RFC 9110, section 5.5).
constexpr bool is_field_value_char(int c) {
  return c == '\t' || c == ' ' || (c > 0x20 && c != 0x7f);
}

// Bytes allowed in a request target: visible ASCII, and bytes from 0x80 that some clients send
// unescaped. Controls, space and DEL never are.
constexpr bool is_target_char(int c) {
  return c > 0x20 && c != 0x7f;
}

// reg-name, IP-literal and port characters of a Host value (RFC 3986, section 3.2.2).
constexpr bool is_host_char(int c) {
  if (is_alpha(c) || is_digit(c)) {
    return true;
  }
  switch (c) {
  case '-':
  case '.':
  case '_':
  case '~':
  case '!':
  case '$':
  case '&':
  case '\'':
  case '(':
  case ')':
  case '*':
  case '+':
  case ',':
  case ';':
  case '=':
  case '%':
  case ':':
  case '[':
  case ']':
    return true;
  default:
    return false;
  }
}

template <bool (*Predicate)(int)> constexpr std::array<bool, 256> make_table() {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) {
    table[static_cast<std::size_t>(c)] = Predicate(c);
  }
  return table;
}

inline constexpr auto kTchar = make_table<is_tchar>();
inline constexpr auto kFieldValue = make_table<is_field_value_char>();
inline constexpr auto kTarget = make_table<is_target_char>();
inline constexpr auto kHost = make_table<is_host_char>();

} // namespace detail

inline bool is_tchar(char c) {
  return detail::kTchar[static_cast<std::uint8_t>(c)];
}
inline bool is_field_value(char c) {
  return detail::kFieldValue[static_cast<std::uint8_t>(c)];
}
inline bool is_target(char c) {
  return detail::kTarget[static_cast<std::uint8_t>(c)];
}
inline bool is_host(char c) {
  return detail::kHost[static_cast<std::uint8_t>(c)];
}
inline bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
inline int hex_value(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  return (c | 0x20) - 'a' + 10;
}
inline char to_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c;
}

inline bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (to_lower(a[i]) != to_lower(b[i])) {
      return false;
    }
  }
  return true;
}

} // namespace zelbor::http::chars
