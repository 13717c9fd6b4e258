#include "kiv/setup.h"

#include <cstdio>

#include "common/core/env.h"
#include "common/home/kivery.h"
#include "common/home/perch.h"
#include "common/home/types.h"
#include "common/ids/id_validate.h"
#include "common/platform/process.h"
#include "kiv/perch_process.h"

namespace kiv::setup {

namespace fs = std::filesystem;
using common::types::InfoJson;
using common::types::PerchState;
using common::types::PidValue;

int run_setup(const cli::Commands::Setup& args) {
  const std::string& id = args.id;
  const std::string& mode = args.mode;
  if (auto check = common::id_validate::validate_agent_id(id); !check.ok()) {
    std::fprintf(stderr, "kiv: setup: %s\n", check.error().c_str());
    return 1;
  }
  // The session's own id when the session-start hook exported one.
  std::string session = common::env::get_non_empty("KIV_SESSION_ID")
                            .value_or(common::kivery::generate_session_id());
  InfoJson info = InfoJson::create(id, mode, common::process::current_pid(), std::move(session),
                                   PerchState::Listener, common::types::get_parent_pid(),
                                   std::nullopt);
  info.parent_start = common::types::start_of_parent(info.parent_pid);
  // No listener serves the perch yet: "BUSY" keeps it counted as up while
  // senders fall back to its spool. A perch set up again keeps what its
  // record already knew, and the poll that may be serving it.
  info.pid = PidValue::text("BUSY");
  if (auto old = common::kivery::read_info(id)) {
    info.state = old->state;
    info.parent_id = old->parent_id;
    info.agent_id = old->agent_id;
    info.cwd = old->cwd;
    info.project_history = old->project_history;
    if (auto pid = old->pid.as_number(); pid && perch_process::runs_our_executable(*pid)) {
      info.pid = old->pid;
    }
  }
  if (auto st = common::kivery::write_info(id, info); !st.ok()) {
    std::fprintf(stderr, "kiv: setup: cannot write the record of '%s': %s\n", id.c_str(),
                 st.error().c_str());
    return 1;
  }
  if (auto st = common::kivery::write_ready_file(id); !st.ok()) {
    std::fprintf(stderr, "kiv: setup: %s\n", st.error().c_str());
    return 1;
  }
  return 0;
}

}  // namespace kiv::setup
