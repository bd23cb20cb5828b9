#include "base/system_error.h"

#include <cstring>

namespace zelbor {

std::string describe_errno(int code) {
  char storage[256];
  // The GNU strerror_r returns a pointer that may or may not be into `storage`.
  const char* description = ::strerror_r(code, storage, sizeof storage);
  std::string text = description != nullptr ? description : "unknown error";
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return text;
}

Error system_error(std::string_view prefix, int code) {
  std::string text(prefix);
  text.append(": ");
  text.append(describe_errno(code));
  return Error{std::move(text), code};
}

} // namespace zelbor
