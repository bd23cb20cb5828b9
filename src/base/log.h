// The process-wide log on standard error: "YYYY/MM/DD HH:MM:SS message\n" in local time, each
// line written whole, in one write, under the log's lock, so lines from many threads never mix.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace zelbor::log {

// Formats one line; a newline is added only when the message does not already end in one.
std::string format_line(const std::tm& local_time, std::string_view message);

// Writes one line stamped with the current local time.
void write_line(std::string_view message);

// Writes one line, then ends the process with status 1.
[[noreturn]] void fatal(std::string_view message);

} // namespace zelbor::log
