// Sets up the home that bench/hook_check_bench.sh times `kiv hook-check` in
// (the home is NUQ_HOME, as for kiv itself).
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
#include <fstream>
#include <optional>
#include <string>

#include "common/kivery.h"
#include "common/messaging/spool.h"
#include "common/perch.h"
#include "common/types.h"

namespace {

using common::types::InfoJson;
using common::types::PerchState;

bool set_up(const std::string& id, const std::string& session, bool up) {
  // Perches of other sessions name a parent process that is not ours.
  const InfoJson info = InfoJson::create(id, "listen", 1, session, PerchState::Listener, 1, {});
  if (!common::kivery::write_info(id, info).ok()) return false;
  if (up && !common::kivery::write_ready_file(id).ok()) return false;
  return true;
}

int usage() {
  std::fprintf(stderr,
               "usage: hook_fixture crowd OTHERS UP | own ID SESSION | fill ID N |"
               " perch ID STATE PID SESSION PARENT\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string what = argv[1];
  const auto kivery = common::kivery::kivery_dir();
  if (what == "crowd" && argc == 4) {
    const int others = std::atoi(argv[2]);
    const int up = std::atoi(argv[3]);
    for (int i = 0; i < others; ++i) {
      const std::string n = std::to_string(i);
      if (!set_up("other-" + n, "session-of-other-" + n, i < up)) return 1;
    }
    return 0;
  }
  if (what == "own" && argc == 4) {
    if (!set_up(argv[2], argv[3], true)) return 1;
    return common::spool::open_spool(argv[2], kivery).ok() ? 0 : 1;
  }
  if (what == "fill" && argc == 4) {
    auto db = common::spool::open_spool(argv[2], kivery);
    if (!db.ok() || !db->exec("DELETE FROM messages").ok()) return 1;
    const int n = std::atoi(argv[3]);
    const std::string body =
        "Please look at the failing integration test in the build before you push; the "
        "fixture changed under it and the expected block needs the new banner. Reply when done.";
    for (int i = 0; i < n; ++i) {
      const auto st = common::spool::spool_message(argv[2], "peer-" + std::to_string(i % 3),
                                                   body + " #" + std::to_string(i), kivery);
      if (!st.ok()) return 1;
    }
    return 0;
  }
  if (what == "perch" && argc == 7) {
    const std::string state = argv[3], pid = argv[4], parent = argv[6];
    const auto kind = common::types::perch_state_from_text(state);
    if (!kind) return usage();
    std::optional<std::uint32_t> parent_pid;
    if (parent != "-") parent_pid = static_cast<std::uint32_t>(std::stoul(parent));
    InfoJson info = InfoJson::create(argv[2], "listen", 1, argv[5], *kind, parent_pid, {});
    const bool numeric = !pid.empty() && pid.find_first_not_of("0123456789") == std::string::npos;
    info.pid = numeric
                   ? common::types::PidValue::number(static_cast<std::uint32_t>(std::stoul(pid)))
                   : common::types::PidValue::text(pid);
    if (!common::kivery::write_info(argv[2], info).ok()) return 1;
    if (!common::kivery::write_ready_file(argv[2]).ok()) return 1;
    return 0;
  }
  return usage();
}
