// Fuzzes a whole connection of the io_uring transport: the same bytes as epoll_connection_fuzz
// (the four control bytes and the client's bytes, sent in the same slices over a socket pair,
// answered by the same page handler), served by a UringConnection whose ring is modelled
// (fuzz/uring_connection/modelled_ring.h), so that the completion orders and errors a real
// ring produces only by chance come from the input. Every reply must be well framed and in its
// place, and replies stop early only after one that announced the close; where the parser
// leaves no choice, the bytes are those the epoll connection sends for the same input. Once
// the connection has closed, nothing of it may be left.
//
// Input layout: the four control bytes of epoll_connection_fuzz; then four of the ring's.
// Byte 4: bit 0, receives may end with ENOBUFS or end without error; bit 1, sends may go out
// short; bit 2, one send fails with ECONNRESET; bit 3, one receive fails with ECONNRESET (both
// model a peer that reset the connection, which cuts the replies short: they must then be a
// beginning of what the epoll connection sends); bit 4, page reads follow their opens unlinked;
// bit 5, a cancelled operation may complete just before its cancellation; bit 6, multishot
// polls may end; bit 7, page reads may fail with EINTR. Bytes 5 to 7 seed the choices of when
// each operation progresses and how many completions each batch of the loop takes. Then the
// bytes the client sends.
#include "fuzz/connection/conversation_shape.h"
#include "fuzz/connection/expected_replies.h"
#include "fuzz/connection/page_fixture.h"
#include "fuzz/connection/reply_checks.h"
#include "fuzz/epoll_connection/client_driver.h"
#include "fuzz/fuzz_target.h"
#include "fuzz/uring_connection/serve_over_ring.h"
#include "http/serve_settings.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace http = zelbor::http;
using namespace zelbor::fuzz::connection;

constexpr std::size_t kControlBytes = 8;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  set_up_fixture();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kControlBytes) {
    return 0;
  }
  if (fixture == nullptr) {
    set_up_fixture();
  }
  const InPageDirectory in_page_directory;
  const auto [input, cuts, max_header_bytes, small_buffers, fin_with_last, short_reads] =
      read_conversation_shape(data, size, kControlBytes);

  http::ServeSettings settings;
  settings.handler = &fixture->routes;
  settings.max_header_bytes = max_header_bytes;
  RingFaults faults;
  faults.receive_ends = (data[4] & 1U) != 0;
  faults.short_sends = (data[4] & 2U) != 0;
  faults.send_reset = (data[4] & 4U) != 0;
  faults.receive_reset = (data[4] & 8U) != 0;
  const bool unlinked_reads = (data[4] & 16U) != 0;
  faults.cancel_races = (data[4] & 32U) != 0;
  faults.poll_ends = (data[4] & 64U) != 0;
  faults.read_interrupted = (data[4] & 128U) != 0;
  faults.seed = (std::uint32_t{data[5]} << 16) | (std::uint32_t{data[6]} << 8) | data[7];

  const std::string output = serve_over_ring(settings, input, cuts, small_buffers, fin_with_last,
                                             short_reads, faults, unlinked_reads);
  const std::vector<Step> steps = predict(input, settings.head_limit_bytes());
  if (!faults.cuts_replies()) {
    check_output(output, steps);
  }
  if (unambiguous(steps)) {
    // The same replies, to the byte (their dates aside), as the other transport's; a reset
    // connection gets a beginning of them.
    const std::string masked = mask_dates(output);
    const std::string over_epoll =
        mask_dates(serve(settings, input, cuts, small_buffers, fin_with_last, short_reads));
    if (faults.cuts_replies()) {
      ZELBOR_FUZZ_CHECK(over_epoll.compare(0, masked.size(), masked) == 0);
    } else {
      ZELBOR_FUZZ_CHECK(masked == over_epoll);
    }
  }
  return 0;
}
