// The client's side of a connection fuzzer, whatever the transport that serves the other end:
// a socket pair, the input sent in slices and then the client's FIN, and everything the server
// wrote back collected. The transport's side is modelled behind `ServerSide`.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zelbor::fuzz::connection {

// Turns without progress after which a conversation has stalled.
constexpr int kMaxPumps = 10000;

struct Client {
  int fd = -1;
  std::string received;
  bool eof = false;
};

// Reads whatever the server has written so far; returns whether anything came.
bool drain(Client& client);

// A connection and what drives it as its loop would: told what the client did, it runs one
// turn of the loop at a time.
class ServerSide {
public:
  virtual ~ServerSide() = default;
  // Bytes from the client reached the server's socket.
  virtual void client_sent() = 0;
  // The client's FIN reached it.
  virtual void client_shut_down() = 0;
  // One turn: delivers what is due to the connection, then lets the client read. False when
  // nothing happened, so that nothing will happen until the client acts.
  virtual bool turn(Client& client) = 0;
  // The connection has closed and nothing of it is left.
  virtual bool finished() const = 0;
};

struct SocketPair {
  int server = -1;
  int client = -1;
};

// A fresh pair of connected, non-blocking stream sockets. Small buffers make the server wait
// for room to write.
SocketPair make_socket_pair(bool small_buffers);

// Runs turns until one finds nothing to do; fails the input if the connection never stops.
void settle(ServerSide& server, Client& client);

// Sends `input` in slices that end at `cuts` (with the FIN right after the last one when
// `fin_with_last`, otherwise once the server has answered everything), then runs the server
// until it has finished; fails the input if it does not, or if the client never sees the end.
void converse(ServerSide& server, Client& client, std::string_view input,
              const std::vector<std::size_t>& cuts, bool fin_with_last);

} // namespace zelbor::fuzz::connection
