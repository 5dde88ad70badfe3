// SIGINT/SIGTERM only set a flag; long loops call check_interrupt() and raise.
#pragma once
#include <csignal>

namespace diffzop {
void install_interrupt_handlers();
bool interrupt_requested();
// Throws Interrupted when a signal has arrived since the start.
void check_interrupt();
// Lowers the flag after a signal was dealt with, so that the last reports of
// a run can still go out; a further signal raises it again.
void clear_interrupt();
// For tests: raise the flag as the handler would.
void request_interrupt(int signo);
}  // namespace diffzop
