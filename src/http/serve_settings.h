// Settings shared read-only by every event loop, and the resources each loop owns.
#pragma once

#include "base/buffer.h"
#include "base/shared_body.h"
#include "http/chunked_decoder.h"
#include "http/http_date.h"
#include "http/output_queue.h"
#include "http/request_handler.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelbor::http {

inline constexpr std::size_t kDefaultMaxHeaderBytes = 1 << 20;
// Reading of the request line and header block stops this far past the configured limit.
inline constexpr std::size_t kHeaderSlackBytes = 4096;
// An unread request body up to this size is read and thrown away after the reply, so that the
// connection can carry the next request; a larger one closes the connection.
inline constexpr std::uint64_t kMaxDrainBytes = 256 * 1024;

struct ServeSettings {
  const RequestHandler* handler = nullptr;
  std::size_t max_header_bytes = kDefaultMaxHeaderBytes;

  std::size_t head_limit_bytes() const { return max_header_bytes + kHeaderSlackBytes; }
};

// What a connection holds only while it has a request in progress. Idle connections give it
// back to their loop, which is what keeps an idle connection down to a few dozen bytes.
struct ConnectionState {
  ConnectionState(BufferPool& arena_pool, SharedBodies& shared_bodies)
      : output(arena_pool, shared_bodies) {}

  Buffer input;
  OutputQueue output;
  std::string held_head; // the head of a request whose chunked body is still arriving
  ChunkedDecoder chunked;
  std::uint64_t chunked_limit = 0; // payload bytes read before answering anyway
  std::uint64_t body_left = 0;     // Content-Length bytes still to throw away
  std::uint64_t linger_budget = 0; // bytes still to discard while closing
  std::size_t scanned = 0;         // progress of the search for the end of the head
  // The file the request being answered waits for, and what reading it gave once it has been
  // read: the request is answered with it, and both are cleared.
  const char* file_wanted = nullptr;
  std::optional<FileContents> file;
  bool held_too_large = false; // the held head's chunked body went past its limit
};

// Owned by one event loop and used only on its thread.
struct LoopResources {
  explicit LoopResources(const ServeSettings& serve_settings) : settings(serve_settings) {
    spare_states.reserve(kMaxSpareStates);
  }

  static constexpr std::size_t kMaxSpareStates = 256;

  ConnectionState* take_state();
  void return_state(ConnectionState* state);

  const ServeSettings& settings;
  DateCache date;
  BufferPool input_pool{8 * 1024, 64 * 1024, 256};
  // Page buffers of up to 8 MiB are kept, so a page of that size is read into memory the loop
  // already has: a fresh buffer per request would be mapped, faulted in page by page and
  // unmapped again (interrupting the other cores to flush their address translations), which
  // costs several times the read itself. 8 MiB is far above what a page with its images and
  // scripts inlined weighs, and 16 MiB in all per loop (a few pipelined replies of a large page
  // in flight at once) is a fixed cost that a server with one loop per CPU can carry for its
  // whole life. A larger page gives its memory back as soon as its reply has been sent. Up to
  // 256 buffers are kept, within those 16 MiB: with io_uring every connection of the loop can
  // have a reply in flight at once, and a buffer given back to the system then would be
  // allocated again, and grown again, for the next request.
  BufferPool page_pool{16 * 1024, 8 * 1024 * 1024, 256, 16 * 1024 * 1024};
  BufferPool arena_pool{4 * 1024, 256 * 1024, 256};
  // Declared after the pools that its bodies return to, and before the connection states
  // whose queues hold references to it.
  SharedBodies shared_bodies{16};
  std::vector<std::unique_ptr<ConnectionState>> spare_states;
};

} // namespace zelbor::http
