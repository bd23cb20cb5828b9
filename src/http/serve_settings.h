// Settings shared read-only by every event loop, and the resources each loop owns.
#pragma once

#include "base/buffer.h"
#include "base/pool_budget.h"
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
  std::size_t scanned = 0;         // progress of the search for the end of the head
  // The file the request being answered waits for, and what reading it gave once it has been
  // read: the request is answered with it, and both are cleared.
  const char* file_wanted = nullptr;
  std::optional<FileContents> file;
  bool held_too_large = false; // the held head's chunked body went past its limit
};

// What the event loops of one process share: the copies of waiting reply bodies, and the bytes
// that their pooled page buffers may keep together. Safe to use from any loop's thread.
struct ProcessResources {
  // Whatever the number of loops: two buffers of the largest page kept since the pools were
  // last empty, and never less than 32 MiB. A loop that finds its pool empty reads into a
  // buffer of its own, given back to the system once its reply has gone or been shared. With
  // io_uring each loop has several reads in flight at once: with a floor of 8 MiB, four loops
  // serving a 1 MiB page mapped and unmapped a buffer for most requests, at half the rate of
  // their epoll fallback.
  static constexpr std::size_t kPageBudgetFloor = 32 * 1024 * 1024;
  static constexpr std::size_t kPageBudgetLargestMultiple = 2;

  PoolBudget page_budget{kPageBudgetFloor, kPageBudgetLargestMultiple};
  SharedBodies shared_bodies{16};
};

// Owned by one event loop and used only on its thread.
struct LoopResources {
  LoopResources(const ServeSettings& serve_settings, ProcessResources& shared_resources)
      : process(shared_resources), settings(serve_settings) {
    spare_states.reserve(kMaxSpareStates);
  }
  // A loop alone in its process (tests), with shared resources of its own.
  explicit LoopResources(const ServeSettings& serve_settings)
      : own_process(std::make_unique<ProcessResources>()), process(*own_process),
        settings(serve_settings) {
    spare_states.reserve(kMaxSpareStates);
  }

  static constexpr std::size_t kMaxSpareStates = 256;

  ConnectionState* take_state();
  void return_state(ConnectionState* state);

  // Housekeeping: gives back to the system the buffers and states that stayed spare since the
  // last call, which the traffic did not need. Returns the bytes given back.
  std::size_t release_unused();
  // Whether anything is kept that a later release_unused() could give back.
  bool holds_spares() const;

  std::unique_ptr<ProcessResources> own_process; // only for a loop alone in its process
  ProcessResources& process;
  const ServeSettings& settings;
  DateCache date;
  // Request input and reply heads: 256 buffers of the usual size, one for each of as many
  // connections with a request in progress at once, and no more bytes than that in all
  // however much some of them grew.
  BufferPool input_pool{8 * 1024, 64 * 1024, 256, 2 * 1024 * 1024};
  // Page buffers of up to 8 MiB are kept, so a page of that size is read into memory the loop
  // already has: a fresh buffer per request would be mapped, faulted in page by page and
  // unmapped again (interrupting the other cores to flush their address translations), which
  // costs several times the read itself. 8 MiB is far above what a page with its images and
  // scripts inlined weighs. What all loops keep together is bounded by the process's page
  // budget, so the memory does not grow with the number of cores, and what the traffic stops
  // using goes back at the next housekeeping. A larger page gives its memory back as soon as
  // its reply has been sent. Up to 256 buffers are kept, within those bounds: with io_uring
  // every connection of the loop can have a reply in flight at once, and a buffer given back to
  // the system then would be allocated again, and grown again, for the next request.
  BufferPool page_pool{16 * 1024, 8 * 1024 * 1024, 256, 16 * 1024 * 1024, &process.page_budget};
  BufferPool arena_pool{4 * 1024, 256 * 1024, 256, 1024 * 1024};
  // Declared after the pools, so that states holding buffers go back before them.
  std::vector<std::unique_ptr<ConnectionState>> spare_states;
  std::size_t unused_states = 0; // the fewest spare states since the last release_unused()
};

} // namespace zelbor::http
