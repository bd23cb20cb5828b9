// The completions that belong to a loop's connections, handed to them: a receive with the bytes
// it brought (its buffer given back to the kernel after), a send, a poll, and the end of a page
// read. Each call of a connection returns an outcome, which goes to `handle`; a page read that
// ends is handed over here too, after the file reads have done with the completion, so that an
// owner that starts its next read does so outside them.
#pragma once

#include "server/uring_connection.h"
#include "server/uring_port.h"
#include "server/uring_user_data.h"

#include <liburing.h>
#include <string_view>
#include <utility>

namespace zelbor::server {

// False for a completion of the loop's own, which it handles itself.
template <class Handle>
bool dispatch_to_connection(UringPort& port, const io_uring_cqe& cqe, Handle&& handle) {
  const std::uint64_t data = io_uring_cqe_get_data64(&cqe);
  if (is_file_read(data)) {
    UringFileReads& reads = port.file_reads();
    reads.complete(data, cqe.res);
    for (UringFileReads::EndedRead ended; reads.take_ended(ended);) {
      handle(*ended.owner, ended.owner->on_file_read(std::move(ended.contents)));
    }
    return true;
  }
  switch (uring_op_of(data)) {
  case UringOp::receive: {
    auto& connection = *static_cast<UringConnection*>(uring_owner_of(data));
    const bool buffered = (cqe.flags & IORING_CQE_F_BUFFER) != 0;
    const std::string_view bytes =
        buffered && cqe.res > 0 ? port.received(cqe.flags, cqe.res) : std::string_view{};
    handle(connection, connection.on_receive(cqe.res, bytes, (cqe.flags & IORING_CQE_F_MORE) != 0));
    if (buffered) {
      port.recycle(cqe.flags); // back at once: an idle connection holds no buffer
    }
    return true;
  }
  case UringOp::send: {
    auto& connection = *static_cast<UringConnection*>(uring_owner_of(data));
    handle(connection, connection.on_send(cqe.res));
    return true;
  }
  case UringOp::poll: {
    auto& connection = *static_cast<UringConnection*>(uring_owner_of(data));
    handle(connection, connection.on_poll((cqe.flags & IORING_CQE_F_MORE) != 0));
    return true;
  }
  default:
    return false;
  }
}

} // namespace zelbor::server
