// Comma-separated field values (RFC 9110, section 5.6.1), shared by the request parser and the
// reply writer.
#pragma once

#include "http/char_classes.h"

#include <string_view>

namespace zelbor::http {

// Without leading and trailing spaces and tabs (OWS).
inline std::string_view trim_whitespace(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return text;
}

// Calls `visit` for each non-empty element of the list; empty elements are ignored, as the
// list syntax requires of recipients.
template <class Visit> void for_each_list_element(std::string_view list, Visit visit) {
  while (true) {
    const std::size_t comma = list.find(',');
    const std::string_view element = trim_whitespace(list.substr(0, comma));
    if (!element.empty()) {
      visit(element);
    }
    if (comma == std::string_view::npos) {
      return;
    }
    list.remove_prefix(comma + 1);
  }
}

// Whether the list holds `token`, compared without regard to letter case.
inline bool list_has_token(std::string_view list, std::string_view token) {
  bool found = false;
  for_each_list_element(list, [&](std::string_view element) {
    found = found || chars::equals_ignoring_case(element, token);
  });
  return found;
}

} // namespace zelbor::http
