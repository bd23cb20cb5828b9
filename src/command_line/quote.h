// How the command line shows a value it could not use.
#pragma once

#include <string>
#include <string_view>

namespace zelbor::command_line {

// A value is shown in double quotes with `"` and `\` escaped. Printable characters of valid
// UTF-8 appear as they are. C0 controls use the short C escapes (\a \b \f \n \r \t \v) or \xNN,
// DEL is \x7f; any byte that is not part of a valid UTF-8 sequence (stray continuation bytes,
// overlong forms, encoded surrogates, code points past U+10FFFF, truncated sequences) is shown
// as \xNN on its own, so the operator sees exactly the bytes that were typed. Code points that
// would be invisible or confusing in a terminal (C1 controls, spaces other than U+0020, format
// and bidirectional controls, line and paragraph separators, private use, noncharacters) are
// \uNNNN, or \UNNNNNNNN above U+FFFF. Hex digits are lower case.
std::string quote(std::string_view text);

} // namespace zelbor::command_line
