// Checks what the server wrote against the replies the request parser predicts.
#pragma once

#include "fuzz/connection/expected_replies.h"

#include <string>
#include <string_view>
#include <vector>

namespace zelbor::fuzz::connection {

// Every reply is a well-framed HTTP/1.x reply to the request in its place, or a refusal that
// ends the output; replies stop early only after one that announced the close.
void check_output(std::string_view output, const std::vector<Step>& steps);

// Whether each reply has only one right form: no step that allows a refusal and something else.
bool unambiguous(const std::vector<Step>& steps);

// `text` with the value of every "Date" field replaced by the same bytes.
std::string mask_dates(std::string text);

} // namespace zelbor::fuzz::connection
