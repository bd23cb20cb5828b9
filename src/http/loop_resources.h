// The resources each event loop owns, and those that the loops of one process share.
#pragma once

#include "base/buffer.h"
#include "base/pool_budget.h"
#include "base/shared_body.h"
#include "base/thread_check.h"
#include "http/http_date.h"
#include "http/serve_settings.h"

#include <cstddef>
#include <memory>
#include <vector>

namespace zelbor::http {

struct ConnectionState;

// What the event loops of one process share: the copies of waiting reply bodies, and the bytes
// that their pooled page buffers may keep together. Safe to use from any loop's thread.
struct ProcessResources {
  // Whatever the number of loops: two buffers of the largest page kept since the pools were
  // last empty, and never less than 32 MiB. A loop that finds its pool empty reads into a
  // buffer of its own, given back to the system once its reply has gone or been shared. The
  // floor leaves room for a transport that has several page reads in flight per loop.
  static constexpr std::size_t kPageBudgetFloor = 32 * 1024 * 1024;
  static constexpr std::size_t kPageBudgetLargestMultiple = 2;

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

  static constexpr std::size_t kMaxSpareStates = 256;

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
  // its reply has been sent. Up to 256 buffers are kept, within those bounds: a transport may
  // have a reply in flight on every connection of the loop at once, and a buffer given back to
  // the system then would be allocated again, and grown again, for the next request.
  BufferPool page_pool{16 * 1024, 8 * 1024 * 1024, 256, 16 * 1024 * 1024, &process.page_budget};
  BufferPool arena_pool{4 * 1024, 256 * 1024, 256, 1024 * 1024};
  // Declared after the pools, so that states holding buffers go back before them.
  std::vector<std::unique_ptr<ConnectionState>> spare_states;
  std::size_t unused_states = 0; // the fewest spare states since the last release_unused()

private:
  [[no_unique_address]] ThreadCheck thread_;
};

} // namespace zelbor::http
