// The first process of a PID namespace (a container's entry point) gets no default action for
// signals: the kernel drops a termination signal that it has no handler for. This gives it the
// ending it would have anywhere else.
#pragma once

namespace zelbor::server_main {

// When, and only when, this process is PID 1: SIGTERM, SIGINT, SIGHUP and SIGQUIT end it at
// once with exit status 128 + the signal's number, nothing flushed or drained, as their
// default action does elsewhere. Any other process keeps the default actions untouched.
void end_on_termination_signals_as_pid1();

} // namespace zelbor::server_main
