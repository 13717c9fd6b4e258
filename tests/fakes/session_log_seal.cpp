// Test driver of the tracked store's session log, so that a test can run
// one seal (or one append) as a process of its own and kill it anywhere:
//   session_log_seal seal AGENT GEN
//   session_log_seal append AGENT SESSION TRIGGER
// Exits 0 when the store did it, 1 with the error on standard error.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/tracked/tracked_session_log.h"

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  const bool seal = what == "seal" && argc == 4;
  if (!seal && !(what == "append" && argc == 5)) {
    std::fprintf(stderr, "usage: session_log_seal seal AGENT GEN | append AGENT SESSION TRIGGER\n");
    return 2;
  }
  const auto done =
      seal ? common::tracked::seal_and_rotate(argv[2], static_cast<std::uint32_t>(std::atoi(argv[3])))
           : common::tracked::append_session_entry(argv[2], argv[3], argv[4]);
  if (done.ok()) return 0;
  std::fprintf(stderr, "%s\n", done.error().message().c_str());
  return 1;
}
