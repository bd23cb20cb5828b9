// Helpers shared by the fault tests: a small page, many clients at once, a page large enough
// that a misplaced piece shows, and the check that a reply is the page.
#pragma once

#include "e2e/support/server_process.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <vector>

namespace zelbor::e2e {

inline constexpr std::string_view kSmallPage = "<p>zelbor</p>";

// Up to `count` clients connected to `port`; fewer if a connection fails.
std::vector<Client> connect_many(int port, std::size_t count);

// Raises this process's soft descriptor limit towards `wanted` (and the hard limit too, where
// the process may); the servers it starts inherit it. Returns the soft limit now in force.
rlim_t raise_open_files_limit(rlim_t wanted);

// Bytes whose period (997, a prime) does not divide any buffer or chunk size, so a piece that
// is lost, repeated or moved shows up as a mismatch.
std::string patterned_page(std::size_t size);

// A 418 reply whose body is `page`.
bool is_page_reply(const std::string& reply, std::string_view page);

} // namespace zelbor::e2e
