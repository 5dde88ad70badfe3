// SIGINT/SIGTERM only set a flag; long loops call check_interrupt() and raise.
#pragma once
#include <csignal>

namespace diffzop {
void install_interrupt_handlers();
bool interrupt_requested();
// Throws Interrupted when a signal has arrived since the start.
void check_interrupt();
// For tests: raise the flag as the handler would.
void request_interrupt(int signo);
}  // namespace diffzop
