// In-process cost of one parse of `kiv --version` and of a typical hook
// command line: building the command tree afresh and matching the words.
// Built and run by bench/cli_startup.sh.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/parse.h"

namespace {

double micros_per_parse(const std::vector<std::string>& argv, int rounds) {
  auto start = std::chrono::steady_clock::now();
  std::size_t sink = 0;
  for (int i = 0; i < rounds; ++i) sink += cli::parse(argv).index();
  auto elapsed = std::chrono::steady_clock::now() - start;
  if (sink == 42) std::puts("");  // keep the work
  return std::chrono::duration<double, std::micro>(elapsed).count() / rounds;
}

}  // namespace

int main() {
  const int rounds = 5000;
  const std::vector<std::vector<std::string>> lines = {
      {"kiv", "--version"},
      {"kiv", "hook-check"},
      {"kiv", "poll", "a-psyche", "listen", "--psyche", "--pulse-interval", "300", "--once"},
      {"kiv", "live", "amend-signoff", "a", "note", "-x", "more"},
  };
  for (const auto& argv : lines) {
    std::string shown;
    for (const auto& a : argv) shown += (shown.empty() ? "" : " ") + a;
    std::printf("%8.1f us  %s\n", micros_per_parse(argv, rounds), shown.c_str());
  }
  return 0;
}
