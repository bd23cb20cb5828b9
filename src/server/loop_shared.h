// What the event loops of one server share, whatever their transport: the settings, the one
// listening socket, the accept back-off and balance, the first error that ends serving, the
// signal to stop, and the shared reply bodies and page-buffer budget. It outlives the loops.
#pragma once

#include "base/result.h"
#include "http/loop_resources.h"
#include "http/serve_settings.h"
#include "server/accept_backoff.h"
#include "server/accept_balance.h"
#include "server/descriptor_reserve.h"
#include "server/serve_failure.h"

#include <string>

namespace zelbor::server {

using http::ProcessResources;
using http::ServeSettings;

struct LoopShared {
  const ServeSettings& settings;
  int listener_fd;
  std::string listener_address; // for error texts: "accept tcp [::]:8080: accept4: ..."
  AcceptBackoff& backoff;
  ServeFailure& failure;
  int stop_fd; // an eventfd, readable once the loops are to stop
  AcceptBalance& balance;
  ProcessResources& process;
  // An epoll instance watching the listener, level-triggered, that every io_uring loop polls
  // through its ring (-1 for loops of the other transport). One for all loops, each polling it
  // exclusively, so that a connection wakes one loop: with an instance per loop, each watching
  // the listener with EPOLLEXCLUSIVE, the flag stops a wake-up only at a thread waiting in
  // epoll_wait, never at a ring's poll, so every connection's wake-up ran through every loop's
  // instance to every armed ring, in the connecting client's own softirq. With a client of four
  // threads, which is then the limit, its connects took about a fifth longer, and a new
  // connection per request was served at 0.91x the rate of the epoll fallback (1.07x now). The
  // price: a burst of 4,096 connections opened at once spreads over the loops later, its p99
  // 36 ms against 24 (medians of 6 rounds; 41 with the epoll fallback).
  int listener_watch_fd;
  // The epoll loops' locks around what takes a descriptor (server/descriptor_reserve.h); null
  // for loops of the other transport.
  DescriptorLocks* descriptor_locks = nullptr;
};

// An event loop on a thread of its own; the server starts one per core.
class ServingLoop {
public:
  virtual ~ServingLoop() = default;
  // Starts the loop's thread.
  virtual Status start() = 0;
};

} // namespace zelbor::server
