// What the input holds, according to the request parser: the replies the connection owes, in
// order.
#pragma once

#include "http/refusals.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelbor::fuzz::connection {

struct ExpectedAnswer {
  int version_minor = 1;
  bool head_method = false;
  int status = 0;          // 0 when any status will do
  bool must_close = false; // the reply has to announce that the connection closes
  std::optional<std::string> body;
  std::optional<std::string> location;
};

// One reply in order: the answer to a request, or one of the refusals, which ends the output.
struct Step {
  std::optional<ExpectedAnswer> answer;
  std::vector<http::RequestError> refusals;
};

// Walks the input as the connection reads it. Stops at the first request after which the
// connection cannot go on.
std::vector<Step> predict(std::string_view input, std::size_t limit);

} // namespace zelbor::fuzz::connection
