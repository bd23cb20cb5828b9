// Drives one connection of the epoll connection fuzzer from the client's side.
#include "fuzz/epoll_connection/client_driver.h"

#include "base/unique_fd.h"
#include "fuzz/connection/conversation.h"
#include "fuzz/connection/short_receives.h"
#include "fuzz/epoll_connection/modelled_tcp.h"
#include "server/epoll_connection.h"

#include <unistd.h>
#include <utility>

namespace zelbor::fuzz::connection {

std::string serve(const http::ServeSettings& settings, std::string_view input,
                  const std::vector<std::size_t>& cuts, bool small_buffers, bool fin_with_last,
                  bool short_reads) {
  http::LoopResources resources(settings);
  const SocketPair sockets = make_socket_pair(small_buffers);
  Client client;
  client.fd = sockets.client;
  {
    // This must name the descriptor before the connection can receive, and go back to -1
    // afterwards, since a later socket may be given the same number.
    short_reads_fd = short_reads ? sockets.server : -1;
    // UniqueFd takes over the server's end, while EpollSide borrows the bare number for its
    // queries, so only the client's end is closed by hand.
    server::EpollConnection connection(resources, zelbor::UniqueFd(sockets.server));
    EpollSide server(resources, connection, sockets.server);
    server.start();
    converse(server, client, input, cuts, fin_with_last);
    short_reads_fd = -1;
  }
  ::close(client.fd);
  // A member of a local is not moved implicitly on return, so without std::move the whole output
  // would be copied.
  return std::move(client.received);
}

} // namespace zelbor::fuzz::connection
