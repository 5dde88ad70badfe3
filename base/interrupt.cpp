/*
 * Turns SIGINT and SIGTERM into an Interrupted exception: the handler stores the signal number,
 * and ordinary code polls it and throws.
 */
#include "base/interrupt.hpp"

#include <string>

#include "base/errors.hpp"

namespace diffzop {
namespace {
volatile std::sig_atomic_t g_signal = 0;
extern "C" void on_signal(int signo) { g_signal = signo; }
}  // namespace

void install_interrupt_handlers() {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a blocking read returns and the loop sees the flag
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

bool interrupt_requested() { return g_signal != 0; }

void check_interrupt() {
    // One read of the flag, so that both tests and the message speak of the same signal even when
    // another arrives in between.
    int s = g_signal;
    if (s == SIGINT) throw Interrupted("KeyboardInterrupt (SIGINT)");
    if (s != 0) throw Interrupted("terminated by signal " + std::to_string(s));
}

void clear_interrupt() { g_signal = 0; }

void request_interrupt(int signo) { g_signal = signo; }
}  // namespace diffzop
