// Few fields per reply, so a vector searched linearly beats any map; values have CR and LF
// replaced by spaces so that no handler can split the header block.
#include "http/header_set.h"

#include "http/char_classes.h"

#include <algorithm>

namespace zelbor::http {
namespace {

std::string safe_value(std::string_view value) {
  std::string result(value);
  std::replace_if(
      result.begin(), result.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; },
      ' ');
  return result;
}

} // namespace

std::string canonical_header_name(std::string_view name) {
  std::string result(name);
  for (const char c : name) {
    if (!chars::is_tchar(c)) {
      return result;
    }
  }
  bool upper = true;
  for (char& c : result) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    upper = c == '-';
  }
  return result;
}

void HeaderSet::set(std::string_view name, std::string_view value) {
  remove(name);
  add(name, value);
}

void HeaderSet::add(std::string_view name, std::string_view value) {
  fields_.push_back({canonical_header_name(name), safe_value(value)});
}

// Stored names are canonical, so any spelling of a name differs from them only in letter case:
// lookups compare case-insensitively and need no canonical copy of the name.
void HeaderSet::remove(std::string_view name) {
  std::erase_if(fields_,
                [&](const Field& field) { return chars::equals_ignoring_case(field.name, name); });
}

const std::string* HeaderSet::find_set(std::string_view name) const {
  for (const Field& field : fields_) {
    if (chars::equals_ignoring_case(field.name, name)) {
      return &field.value;
    }
  }
  return nullptr;
}

std::vector<const HeaderSet::Field*> HeaderSet::sorted() const {
  std::vector<const Field*> result;
  result.reserve(fields_.size());
  for (const Field& field : fields_) {
    result.push_back(&field);
  }
  std::stable_sort(result.begin(), result.end(),
                   [](const Field* a, const Field* b) { return a->name < b->name; });
  return result;
}

} // namespace zelbor::http
