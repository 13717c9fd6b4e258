// Sets up the homes that bench/report.sh and bench/hook_check_bench.sh time
// the hooks in (the home is NUQ_HOME, as for kiv itself); the scenarios are
// tests/support/hook_scenes, which the call-count test measures too.
//
// Usage:
//   hook_fixture crowd OTHERS UP     OTHERS perches of other sessions, the
//                                    first UP of them up (a lived-in kivery)
//   hook_fixture own ID SESSION      perch ID, up, held by SESSION, with an
//                                    empty spool
//   hook_fixture fill ID N           empties the spool of ID, then spools N
//                                    messages of about 200 bytes each
//   hook_fixture perch ID STATE PID SESSION PARENT
//                                    perch ID, up, in STATE (listener or
//                                    live), PID a number or a text such as
//                                    BUSY, held by SESSION, owned by the
//                                    Claude process PARENT ("-" for none)
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "common/home/types.h"
#include "support/hook_scenes.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: hook_fixture crowd OTHERS UP | own ID SESSION | fill ID N |"
               " perch ID STATE PID SESSION PARENT\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  namespace scenes = testing_support::hook_scenes;
  if (argc < 2) return usage();
  const std::string what = argv[1];
  if (what == "crowd" && argc == 4) {
    return scenes::crowd(std::atoi(argv[2]), std::atoi(argv[3])) ? 0 : 1;
  }
  if (what == "own" && argc == 4) return scenes::own(argv[2], argv[3]) ? 0 : 1;
  if (what == "fill" && argc == 4) return scenes::fill(argv[2], std::atoi(argv[3])) ? 0 : 1;
  if (what == "perch" && argc == 7) {
    const std::string parent = argv[6];
    const auto kind = common::types::perch_state_from_text(argv[3]);
    if (!kind) return usage();
    std::optional<std::uint32_t> parent_pid;
    if (parent != "-") parent_pid = static_cast<std::uint32_t>(std::stoul(parent));
    return scenes::perch(argv[2], *kind, argv[4], argv[5], parent_pid) ? 0 : 1;
  }
  return usage();
}
