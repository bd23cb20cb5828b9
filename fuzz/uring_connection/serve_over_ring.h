// The io_uring connection fuzzer's conversation: the input sent in slices over a fresh
// connection that a UringConnection serves through a modelled ring, and everything it wrote
// back. Fails the input if anything of the connection is left once it has closed.
#pragma once

#include "fuzz/uring_connection/modelled_ring.h"
#include "http/serve_settings.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zelbor::fuzz::connection {

// `unlinked_reads`: page reads follow their opens unlinked, as in a loop that handles its
// turns depth first.
std::string serve_over_ring(const http::ServeSettings& settings, std::string_view input,
                            const std::vector<std::size_t>& cuts, bool small_buffers,
                            bool fin_with_last, bool short_reads, const RingFaults& faults,
                            bool unlinked_reads);

} // namespace zelbor::fuzz::connection
