// The epoll connection fuzzer's conversation: the input sent in slices over a fresh connection
// that an EpollConnection serves, and everything it wrote back.
#pragma once

#include "http/serve_settings.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zelbor::fuzz::connection {

// Serves `input` on a fresh connection, sent in slices that end at `cuts`, and returns all
// the server wrote. Small socket buffers make the server wait for room to write.
std::string serve(const http::ServeSettings& settings, std::string_view input,
                  const std::vector<std::size_t>& cuts, bool small_buffers, bool fin_with_last,
                  bool short_reads);

} // namespace zelbor::fuzz::connection
