// What a loop keeps about its connections beyond owning them, whatever its transport: those
// that used up their slice of work and resume at the turn's end, after every other connection
// had its turn, and those that have closed and wait to be destroyed once nothing of theirs can
// still come back. A connection carries two flags, `queued` and `retired`, so that neither list
// holds it twice. Used only on its loop's thread.
#pragma once

#include "base/thread_check.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zelbor::server {

// What a loop has to do with a connection after one of its calls.
enum class ConnectionOutcome : std::uint8_t {
  wait,     // nothing until its socket (or ring) reports news
  resume,   // its slice of work is used up: resume it once the other connections had theirs
  finished, // it has closed: destroy it once it is reclaimable
};

template <class Connection> class ConnectionRoster {
public:
  // Acts on an outcome; true when the connection has just been retired, so that the loop
  // counts it as closed once.
  bool apply(Connection& connection, ConnectionOutcome outcome) {
    thread_.check();
    switch (outcome) {
    case ConnectionOutcome::wait:
      return false;
    case ConnectionOutcome::resume:
      if (!connection.queued && !connection.retired) {
        connection.queued = true;
        queued_.push_back(&connection);
      }
      return false;
    case ConnectionOutcome::finished:
      if (connection.retired) {
        return false;
      }
      connection.retired = true;
      retired_.push_back(&connection);
      return true;
    }
    return false;
  }

  bool has_queued() const { return !queued_.empty(); }

  // Resumes those queued before this call, with `resume(connection)`; what they queue now waits
  // for the next turn.
  template <class Resume> void resume_queued(Resume&& resume) {
    resuming_.swap(queued_);
    for (Connection* connection : resuming_) {
      connection->queued = false;
      if (!connection->retired) {
        resume(*connection);
      }
    }
    resuming_.clear();
  }

  // Destroys, with `destroy(connection)`, the retired connections that `reclaimable` says may
  // go; the others stay for a later call.
  template <class Reclaimable, class Destroy>
  void reclaim(Reclaimable&& reclaimable, Destroy&& destroy) {
    for (std::size_t i = 0; i < retired_.size();) {
      Connection* connection = retired_[i];
      if (!reclaimable(*connection)) {
        ++i;
        continue;
      }
      retired_[i] = retired_.back();
      retired_.pop_back();
      destroy(connection);
    }
  }

private:
  [[no_unique_address]] ThreadCheck thread_;
  std::vector<Connection*> queued_;
  std::vector<Connection*> resuming_;
  std::vector<Connection*> retired_;
};

} // namespace zelbor::server
