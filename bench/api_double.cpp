// The tests' Messages API double (tests/support/messages_api_double) as a
// program of its own, for benchmarks that run the real Claude Code by hand:
// it answers every request with the text "ok", prints its base URL on one
// line, and serves until it is stopped by a signal.
// Built with -DKIV_BUILD_BENCH=ON as build-bench/bench/api_double.
#include <chrono>
#include <cstdio>
#include <thread>

#include "support/messages_api_double.h"

int main() {
  using testing_support::ApiTurn;
  testing_support::MessagesApiDouble api(
      [](const nlohmann::json&, std::size_t) { return ApiTurn::say("ok"); });
  std::printf("%s\n", api.base_url().c_str());
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
