#include "kiv/hook_idle.h"

#include <string>
#include <system_error>

#include "common/core/env.h"
#include "common/core/hook_road.h"
#include "common/home/kivery.h"
#include "common/home/perch.h"
#include "common/home/types.h"
#include "common/ids/id_validate.h"
#include "common/platform/marker_file.h"
#include "common/platform/private_fs.h"
#include "kiv/echo_commune.h"
#include "kiv/hook_input.h"

namespace kiv::hook_idle {

namespace {

namespace fs = std::filesystem;
using common::id_validate::psyche_perch_id;
using common::id_validate::validate_agent_id;
using common::types::PerchState;

// The echo-commune run's own Claude child goes idle too; marking for it
// would make the wrapper fire another echo commune about itself.
bool is_echo_commune_child() {
  return common::env::get_non_empty(echo_commune::ECHO_COMMUNE_ENV).has_value();
}

}  // namespace

KIV_HOOK_ROAD void write_more_done_sentinel(std::string_view self_id) {
  if (is_echo_commune_child()) return;
  const std::string psyche = psyche_perch_id(self_id);
  // Both ids become paths; an id too long for its "-psyche" form has no
  // psyche perch to mark.
  if (!validate_agent_id(self_id).ok() || !validate_agent_id(psyche).ok()) return;

  const auto record = common::types::read_info_in(common::kivery::perch_dir(self_id));
  if (!record || record->state != PerchState::Live || record->session_id.empty()) return;
  std::error_code ec;
  if (!fs::exists(common::kivery::ready_file(psyche), ec)) return;

  // Only inside the psyche's existing perch directory, a private one of
  // ours, and never through a link planted at the sentinel's name; a failure
  // is no one's concern.
  const fs::path dir = common::kivery::perch_dir(psyche);
  if (!common::private_fs::check_private_dir(dir, "perch directory").ok()) return;
  (void)common::marker_file::empty_marker_in(dir, common::kivery::MORE_DONE_FILE_NAME);
}

KIV_HOOK_ROAD int run_hook_idle(const cli::Commands::HookIdle& /*args*/) {
  const auto input = hook_input::parse(hook_input::read_capped());
  // Tested before the lookup too: an echo-commune child has no perch of its
  // own and should not pay for a search.
  if (is_echo_commune_child()) return 0;
  const auto self = hook_input::find_session_perch(hook_input::session_id(input));
  if (self) write_more_done_sentinel(*self);
  return 0;
}

}  // namespace kiv::hook_idle
