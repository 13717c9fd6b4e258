// The tests' Messages API double (tests/support/messages_api_double) as a
// program of its own, for benchmarks that run the real Claude Code by hand:
// it answers every request with the text "ok", prints its base URL on one
// line, and serves until it is stopped by a signal. With the argument
// "bash", a request that does not end with a tool's result is answered
// with one Bash call of `true` instead (each prompt then runs the tool
// hooks once).
// Built with -DKIV_BUILD_BENCH=ON as build-bench/bench/api_double.
#include <chrono>
#include <cstdio>
#include <string_view>
#include <thread>

#include "support/messages_api_double.h"

int main(int argc, char** argv) {
  using testing_support::ApiTurn;
  const bool bash = argc > 1 && std::string_view(argv[1]) == "bash";
  testing_support::MessagesApiDouble api([bash](const nlohmann::json& body, std::size_t) {
    if (bash && !testing_support::ends_with_tool_result(body)) {
      return ApiTurn::use("Bash", {{"command", "true"}, {"description", "Run true"}});
    }
    return ApiTurn::say("ok");
  });
  std::printf("%s\n", api.base_url().c_str());
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
