// Fuzzes a whole connection: the input is written in a few slices into one end of a socket pair
// whose other end an EpollConnection serves with the page handler, and everything the server wrote
// back is checked against what the request parser says the input holds. Every reply must be a
// well-framed HTTP/1.x reply to the request in its place (or the fixed refusal for the first
// request that cannot be read, which then ends the output), and replies stop early only after
// one that announced the close; and where the parser leaves no choice, the replies are the same
// bytes whether the input came in slices or at once. Besides the page on "/", paths under "/echo/"
// answer with the request's method and target, so that a request read from the wrong place shows.
//
// Input layout: four control bytes, then the bytes the client sends. Control byte 0: bits 0-1
// are the number of slices less one; bit 2 picks the small head limit (4096 bytes in all)
// instead of 12288 bytes, so that both limits and the growth of the input buffer are reachable
// with short inputs; bit 3 gives the socket large buffers instead of small ones, which make the
// server wait for room to write; bit 4 sends the client's FIN right after the last slice, before
// the server has seen it, instead of after the server has answered everything; bit 5 cuts
// every receive of the server's short. Control bytes 1 to 3
// place the cuts between slices, as fractions of 256.
#include "fuzz/connection/conversation_shape.h"
#include "fuzz/connection/expected_replies.h"
#include "fuzz/connection/page_fixture.h"
#include "fuzz/connection/reply_checks.h"
#include "fuzz/epoll_connection/client_driver.h"
#include "fuzz/fuzz_target.h"
#include "http/serve_settings.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace http = zelbor::http;
using namespace zelbor::fuzz::connection;

constexpr std::size_t kControlBytes = 4;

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
  const std::string output =
      serve(settings, input, cuts, small_buffers, fin_with_last, short_reads);
  const std::vector<Step> steps = predict(input, settings.head_limit_bytes());
  check_output(output, steps);
  // Where the parser leaves no choice, how the bytes arrived must not change a single byte
  // of the replies (their dates aside).
  if (cuts.size() > 1 && unambiguous(steps)) {
    ZELBOR_FUZZ_CHECK(mask_dates(serve(settings, input, {input.size()}, small_buffers,
                                       fin_with_last, short_reads)) == mask_dates(output));
  }
  return 0;
}
