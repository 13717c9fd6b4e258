#include "kiv/whoami.h"

#include <cstdio>
#include <optional>
#include <string>

#include "common/core/env.h"
#include "common/ids/id_validate.h"
#include "common/ids/session_id.h"
#include "common/session/session_perch.h"

namespace kiv::whoami {

int run_whoami(const cli::Commands::Whoami& /*args*/) {
  // A malformed session id is not used at all; the Claude process above
  // still identifies the session.
  const auto session = common::env::get_non_empty("KIV_SESSION_ID");
  const auto perch = session && common::session_id::is_valid_session_id(*session)
                         ? common::session_perch::find_perch_by_session(*session)
                         : common::session_perch::find_perch_by_parent_pid();
  if (!perch || !common::id_validate::validate_agent_id(*perch).ok()) {
    std::fprintf(stderr, "kiv: whoami: no active perch found for this session\n");
    return 1;
  }
  const std::string line = *perch + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace kiv::whoami
