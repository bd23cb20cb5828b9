// One connection of an io_uring loop, driven as the loop drives it: each turn the modelled
// kernel lets operations progress, the loop dispatches a batch of completions (as
// UringLoop::dispatch does, through server/uring_dispatch.h), resumes the connections it set
// aside, submits what they prepared, and destroys the connection once it is reclaimable.
#include "fuzz/uring_connection/serve_over_ring.h"

#include "fuzz/connection/conversation.h"
#include "fuzz/connection/short_receives.h"
#include "fuzz/fuzz_target.h"
#include "http/loop_resources.h"
#include "server/connection_roster.h"
#include "server/uring_connection.h"
#include "server/uring_dispatch.h"
#include "server/uring_port.h"

#include <ctime>
#include <memory>
#include <unistd.h>
#include <utility>

namespace zelbor::fuzz::connection {

namespace {

using server::UringConnection;

class RingSide final : public ServerSide {
public:
  RingSide(http::LoopResources& resources, ModelledRing& ring, server::UringPort& port, int fd)
      : resources_(resources), ring_(ring), port_(port) {
    connection_ = std::make_unique<UringConnection>(port_, resources_, fd);
    handle(*connection_, connection_->start());
    ring_.submit();
  }

  void client_sent() override {} // the modelled kernel looks at the socket itself
  void client_shut_down() override { ring_.socket_woke(); }

  bool turn(Client& client) override {
    resources_.date.refresh(std::time(nullptr));
    bool happened = ring_.progress();
    for (const io_uring_cqe& cqe : ring_.take_completions(ring_.batch_size())) {
      happened = true;
      const bool connections = server::dispatch_to_connection(
          port_, cqe, [this](UringConnection& connection, UringConnection::Outcome outcome) {
            handle(connection, outcome);
          });
      // Otherwise a cancellation's or a close's, which the loop ignores.
      ZELBOR_FUZZ_CHECK(connections ||
                        server::uring_op_of(cqe.user_data) == server::UringOp::ignored);
    }
    if (roster_.has_queued()) {
      happened = true;
      port_.file_reads().begin_resuming();
      roster_.resume_queued(
          [this](UringConnection& connection) { handle(connection, connection.resume()); });
      port_.file_reads().end_resuming();
    }
    ring_.submit();
    roster_.reclaim([](const UringConnection& connection) { return connection.reclaimable(); },
                    [this](UringConnection* connection) {
                      ZELBOR_FUZZ_CHECK(connection == connection_.get());
                      connection_.reset();
                    });
    if (drain(client)) {
      happened = true;
      ring_.socket_woke();
    }
    return happened;
  }

  bool finished() const override {
    return connection_ == nullptr && ring_.operations_in_flight() == 0 &&
           ring_.completions_waiting() == 0;
  }

private:
  void handle(UringConnection& connection, UringConnection::Outcome outcome) {
    roster_.apply(connection, outcome);
  }

  http::LoopResources& resources_;
  ModelledRing& ring_;
  server::UringPort& port_;
  std::unique_ptr<UringConnection> connection_;
  server::ConnectionRoster<UringConnection> roster_;
};

} // namespace

std::string serve_over_ring(const http::ServeSettings& settings, std::string_view input,
                            const std::vector<std::size_t>& cuts, bool small_buffers,
                            bool fin_with_last, bool short_reads, const RingFaults& faults,
                            bool unlinked_reads) {
  http::LoopResources resources(settings);
  const SocketPair sockets = make_socket_pair(small_buffers);
  Client client;
  client.fd = sockets.client;
  {
    ModelledRing ring(faults);
    server::UringPort port;
    ZELBOR_FUZZ_CHECK(port.file_reads().set_up(ring.ring()).ok());
    ZELBOR_FUZZ_CHECK(port.set_up(ring.ring()).ok());
    port.file_reads().set_unlinked(unlinked_reads);
    short_reads_fd = short_reads ? sockets.server : -1;
    {
      RingSide server(resources, ring, port, sockets.server);
      converse(server, client, input, cuts, fin_with_last);
    }
    short_reads_fd = -1;
    // Nothing of the connection is left: no operation or completion, no send slot, no provided
    // buffer, no file read or entry of the file table, and its socket closed through the ring.
    ZELBOR_FUZZ_CHECK(ring.operations_in_flight() == 0);
    ZELBOR_FUZZ_CHECK(ring.completions_waiting() == 0);
    ZELBOR_FUZZ_CHECK(port.send_slots_in_use() == 0);
    ZELBOR_FUZZ_CHECK(ring.buffers_out() == 0);
    ZELBOR_FUZZ_CHECK(port.file_reads().slots_in_use() == 0);
    ZELBOR_FUZZ_CHECK(ring.files_in_table() == 0);
    ZELBOR_FUZZ_CHECK(ring.closed(sockets.server));
  }
  ::close(client.fd);
  return std::move(client.received);
}

} // namespace zelbor::fuzz::connection
