// Error texts in the form "<operation> <subject>: <the system's reason in lower case>".
#pragma once

#include "base/result.h"

#include <string>
#include <string_view>

namespace zelbor {

// The system's description of `code`, in lower case ("no such file or directory").
std::string describe_errno(int code);

// An Error whose text is "<prefix>: <description of code>".
Error system_error(std::string_view prefix, int code);

} // namespace zelbor
