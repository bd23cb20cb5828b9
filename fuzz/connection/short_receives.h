// Receives cut short: the connection fuzzer replaces recv(2) for the whole program, so that the
// server's receives can get less than they asked for although more is queued.
#pragma once

namespace zelbor::fuzz::connection {

// The server's socket whose receives are cut short, or -1.
extern int short_reads_fd;

} // namespace zelbor::fuzz::connection
