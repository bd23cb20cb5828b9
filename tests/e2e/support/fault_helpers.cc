// Helpers shared by the fault tests.
#include "e2e/support/fault_helpers.h"

#include <algorithm>
#include <utility>

namespace zelbor::e2e {

// Stops at the first failed connection instead of retrying, so a shortfall shows only in the size
// of the returned vector.
std::vector<Client> connect_many(int port, std::size_t count) {
  std::vector<Client> clients;
  clients.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto client = Client::connect(port);
    if (!client) {
      break;
    }
    clients.push_back(std::move(*client));
  }
  return clients;
}

rlim_t raise_open_files_limit(rlim_t wanted) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_max < wanted) {
    const rlimit higher{wanted, wanted};
    if (::setrlimit(RLIMIT_NOFILE, &higher) == 0) {
      return wanted;
    }
  }
  // If the hard limit could not be raised, the soft one stops at it: wanted 5000 under a hard 4096
  // gives 4096.
  limit.rlim_cur = std::min(wanted, limit.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &limit);
  ::getrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur;
}

std::string patterned_page(std::size_t size) {
  std::string page(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    // The % 90 keeps each byte between '!' and 'z'. Index 996 gives 996 % 90 = 6, a quote
    // character, and index 997 is back at '!'.
    page[i] = static_cast<char>('!' + (i % 997) % 90);
  }
  return page;
}

bool is_page_reply(const std::string& reply, std::string_view page) {
  return reply.rfind("HTTP/1.1 418 I'm a teapot\r\n", 0) == 0 && reply_body(reply) == page;
}

} // namespace zelbor::e2e
