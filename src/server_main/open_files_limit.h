// The descriptor limit the server runs with.
#pragma once

namespace zelbor::server_main {

// Raises the soft RLIMIT_NOFILE to the hard limit, so that accepting runs out of descriptors at
// the limit the operator set (the hard one) rather than at a soft default such as 1024. A
// failure leaves the soft limit as it was: serving works with it, only with fewer connections.
void raise_open_files_limit_to_hard();

} // namespace zelbor::server_main
