/*
 * Restarts a live agent by passing its id to the revive command; for another kind of perch it only
 * prints how to restart it. The id comes from the argument or else from the session's perch, and
 * is validated before any lookup. After a revive the exit status is that of run_revive; each
 * refusal prints one line on standard error and returns 1.
 */
#include "live/reboot.h"

#include <cstdio>
#include <string>

#include "common/home/perch.h"
#include "common/home/types.h"
#include "common/ids/id_validate.h"
#include "kiv/file_drop.h"
#include "live/self_id.h"
#include "live/wrapper_finder.h"

namespace live::reboot {

namespace {

int fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return 1;
}

// How a perch that is not a live agent is restarted, by its kind: a poll
// serves only a listener's kind of perch; the Spine, its Touch and a psyche
// have their own processes.
std::string how_to_restart(const std::string& id, common::types::PerchState state) {
  using common::types::PerchState;
  switch (state) {
    case PerchState::Spine:
      return "to restart the Spine, stop it (kiv stop " + id +
             ") and boot it again (kiv live "
             "boot-spine " +
             id + ")";
    case PerchState::Touch:
      return "its Spine starts the Touch again when it ends; to restart both, reboot the Spine "
             "with kiv stop and kiv live boot-spine";
    case PerchState::Psyche: {
      constexpr std::string_view kSuffix = common::id_validate::PSYCHE_SUFFIX;
      // An id that lacks the suffix, or consists of nothing else, leaves no agent name to cut out,
      // so the hint shows a placeholder instead.
      const std::string self = id.ends_with(kSuffix) && id.size() > kSuffix.size()
                                   ? id.substr(0, id.size() - kSuffix.size())
                                   : std::string("<agent id>");
      return "its psyche wrapper serves it; to restart the psyche, revive its agent (kiv live "
             "revive " +
             self + ")";
    }
    // A Live record does not get here, since run_reboot revives it before asking for a hint.
    default:
      return "to restart it, stop it (kiv stop " + id + ") and start a new poll for it (kiv poll " +
             id + " listen)";
  }
}

}  // namespace

int run_reboot(const cli::Commands::Reboot& args, start::WrapperLogPath wrapper_log) {
  std::optional<std::string> id = args.id;
  if (!id) id = self_id::find_session_perch();
  if (!id) return fail("kiv: reboot: no perch found for this session; pass ID explicitly");
  if (!common::id_validate::validate_agent_id(*id).ok()) return fail("INVALID_ID:" + *id);

  const auto record = common::kivery::read_info(*id);
  const auto wrapper = wrapper_finder::find_running_wrapper(*id);
  // Either sign is enough: a running wrapper counts even when the record is missing or names
  // another state, and a Live record counts even when no wrapper runs.
  if (wrapper || (record && record->state == common::types::PerchState::Live)) {
    cli::LiveCommands::Revive revive;
    revive.id = *id;
    if (wrapper) {
      // A period the start would refuse is no period to keep.
      if (const auto period = wrapper_finder::period_of(*wrapper);
          period && *period >= start::MIN_PERIOD) {
        // The period stays unset when no wrapper runs, or when its period is unknown or below
        // MIN_PERIOD.
        revive.period = period;
      }
    }
    return start::run_revive(revive, wrapper_log);
  }
  // This must stay ahead of the message below, which reads the record's state.
  if (!record) return fail("kiv: reboot: no perch '" + *id + "'");
  return fail("kiv: reboot: '" + *id + "' is a " +
              std::string(common::types::to_text(record->state)) + " perch, not a live agent; " +
              how_to_restart(*id, record->state));
}

}  // namespace live::reboot
