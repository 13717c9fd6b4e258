/*
 * Turns stop signals into one process-wide flag that callers poll; nothing here clears it, so a
 * stop stays requested.
 */
#include <signal.h>

#include <atomic>
#include <csignal>

#include "common/platform/signals.h"

namespace common::signals {

namespace {

// Volatile sig_atomic_t lets a handler store it whole and makes each poll reread it.
volatile std::sig_atomic_t g_stop = 0;

void on_stop(int) { g_stop = 1; }

}  // namespace

void install_stop_handlers() {
  struct sigaction sa {};
  sa.sa_handler = on_stop;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a pending wait returns early
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

bool stop_requested() { return g_stop != 0; }

}  // namespace common::signals
