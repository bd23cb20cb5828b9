#include "server_main/pid1_signals.h"

#include <array>
#include <csignal>
#include <unistd.h>

namespace zelbor::server_main {
namespace {

// _exit is async-signal-safe and ends every thread at once, like the default action: no
// destructors, no buffers flushed, open connections dropped by the kernel.
[[noreturn]] void end_now(int signal_number) {
  ::_exit(128 + signal_number);
}

} // namespace

void end_on_termination_signals_as_pid1() {
  if (::getpid() != 1) {
    return;
  }
  struct sigaction action {};
  action.sa_handler = end_now;
  sigemptyset(&action.sa_mask);
  for (const int signal_number : std::array{SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
    static_cast<void>(::sigaction(signal_number, &action, nullptr));
  }
}

} // namespace zelbor::server_main
