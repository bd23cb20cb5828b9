// The resources each event loop owns, and those that the loops of one process share.
#pragma once

#include "base/buffer.h"
#include "base/pool_budget.h"
#include "base/shared_body.h"
#include "base/thread_check.h"
#include "http/http_date.h"
#include "http/serve_settings.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <vector>

namespace zelbor::http {

struct ConnectionState;

// What the event loops of one process share: the copies of waiting reply bodies, and the bytes
// that their pooled page buffers may keep together. Safe to use from any loop's thread.
struct ProcessResources {
  // Connection states, request input buffers and reply arenas that the loops keep spare
  // between requests, together: each loop keeps its share of them. A loop needs one of each for
  // every request it has in progress at once, and an io_uring loop with a thousand connections
  // has hundreds in progress in one turn: with 256 of each a loop, 4,096 connections on four
  // loops made a state, an input buffer and a reply arena afresh for a third of their requests.
  // Kept for every loop alike (a share of the whole, never fewer than kFewestSparesPerLoop), so
  // that what the process keeps does not grow with the number of cores; what the traffic stops
  // using goes back at the next housekeeping.
  static constexpr std::size_t kSpares = 4096;
  static constexpr std::size_t kFewestSparesPerLoop = 64;

  // Whatever the number of loops: two buffers of the largest page kept since the pools were
  // last empty, and never less than a page buffer of the usual size for each of the kSpares
  // requests in progress at once (64 MiB). A loop that finds its pool empty reads into a
  // buffer of its own, given back to the system once its reply has gone or been shared. The
  // floor leaves room for a transport that has a page read in flight for every request of a
  // turn: with 4,096 connections on four loops that is 600-700 a loop, and with a floor of
  // 32 MiB one request in 15 had its page buffer allocated afresh and freed again. A buffer
  // counts here by its capacity, though only the pages a read touched take memory.
  static constexpr std::size_t kPageBytes = 16 * 1024;
  static constexpr std::size_t kPageBudgetFloor = kSpares * kPageBytes;
  static constexpr std::size_t kPageBudgetLargestMultiple = 2;

  // The number of loops that share these; set before any of them starts.
  std::size_t loops = 1;
  std::size_t spares_per_loop() const {
    return std::max(kSpares / std::max<std::size_t>(loops, 1), kFewestSparesPerLoop);
  }

  PoolBudget page_budget{kPageBudgetFloor, kPageBudgetLargestMultiple};
  SharedBodies shared_bodies{16};
};

// Owned by one event loop and used only on its thread.
struct LoopResources {
  LoopResources(const ServeSettings& serve_settings, ProcessResources& shared_resources);
  // A loop alone in its process (tests), with shared resources of its own.
  explicit LoopResources(const ServeSettings& serve_settings);
  LoopResources(const LoopResources&) = delete;
  LoopResources& operator=(const LoopResources&) = delete;
  ~LoopResources();

  // The usual sizes of a request's input buffer and of its reply arena. A loop keeps no more
  // bytes of either than that many of the usual size, however much some of them grew.
  static constexpr std::size_t kInputBytes = 8 * 1024;
  static constexpr std::size_t kArenaBytes = 4 * 1024;

  // A cleared state for a connection that starts a request; nullptr when memory ran out.
  ConnectionState* take_state();
  // Takes back a state that take_state() gave, clearing it.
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
  // The share of the process's spares this loop keeps (ProcessResources::kSpares).
  const std::size_t max_spares;
  // Request input and reply heads: a buffer of the usual size for each of as many connections
  // with a request in progress at once as this loop keeps spares for.
  BufferPool input_pool;
  // Page buffers of up to 8 MiB are kept, so a page of that size is read into memory the loop
  // already has: a fresh buffer per request would be mapped, faulted in page by page and
  // unmapped again (interrupting the other cores to flush their address translations), which
  // costs several times the read itself. 8 MiB is far above what a page with its images and
  // scripts inlined weighs. What all loops keep together is bounded by the process's page
  // budget, so the memory does not grow with the number of cores, and what the traffic stops
  // using goes back at the next housekeeping. A larger page gives its memory back as soon as
  // its reply has been sent. As many buffers are kept as this loop keeps spares, within those
  // bounds: a transport may have a page read or a reply in flight on every connection of the
  // loop at once, and a buffer given back to the system then would be allocated again, and
  // grown again, for the next request.
  BufferPool page_pool;
  BufferPool arena_pool;
  // Declared after the pools, so that states holding buffers go back before them.
  std::vector<std::unique_ptr<ConnectionState>> spare_states;
  std::size_t unused_states = 0; // the fewest spare states since the last release_unused()

private:
  LoopResources(const ServeSettings& serve_settings, std::unique_ptr<ProcessResources>&& owned);
  LoopResources(const ServeSettings& serve_settings, ProcessResources& shared_resources,
                std::unique_ptr<ProcessResources>&& owned);

  [[no_unique_address]] ThreadCheck thread_;
};

} // namespace zelbor::http
