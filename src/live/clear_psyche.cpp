/*
 * Resolves an agent id, refuses while that agent's wrapper is found running, then removes two
 * files and softly stops the psyche's perch, gathering what it did for one closing line. The steps
 * run in a fixed order and the first failure ends the command with exit 1. What earlier steps
 * removed stays removed, so a second run goes on with what is left. A file that is already absent
 * counts as nothing to do, not as an error.
 */
#include "live/clear_psyche.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "common/home/kivery.h"
#include "common/home/perch.h"
#include "common/ids/id_validate.h"
#include "common/wrapper_shared/wrapper_state.h"
#include "kiv/stop.h"
#include "live/self_id.h"
#include "live/start.h"
#include "live/wrapper_finder.h"

namespace live::clear_psyche {

namespace fs = std::filesystem;

namespace {

int fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return 1;
}

// Removes `path` when something is there: true when it removed it, false
// when nothing was there; an error when it could not.
common::Result<bool> remove_if_there(const fs::path& path) {
  std::error_code ec;
  // With an error_code a missing file gives false and leaves ec clear, so absence and failure stay
  // apart, and a failure does not throw.
  const bool removed = fs::remove(path, ec);
  if (ec)
    return common::Result<bool>::failure("cannot remove " + path.string() + ": " + ec.message());
  return removed;
}

// Three parts a, b, c give "a, b and c", two give "a and b", one stands alone and none gives an
// empty text.
std::string join(const std::vector<std::string>& parts) {
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) text += i + 1 == parts.size() ? " and " : ", ";
    text += parts[i];
  }
  return text;
}

}  // namespace

int run_clear_psyche(const cli::LiveCommands::ClearPsyche& args) {
  const auto resolved = self_id::resolve_self_id(args.self_id, "SELF_ID");
  if (!resolved.ok()) return fail("kiv: live clear-psyche: " + resolved.error());
  const std::string& id = *resolved;
  const std::string psyche_id = common::id_validate::psyche_perch_id(id);
  // The derived id is checked as well, because a suffix can push a valid id out of the allowed
  // form, and both ids lead to paths below.
  if (!common::id_validate::validate_agent_id(id).ok() ||
      !common::id_validate::validate_agent_id(psyche_id).ok()) {
    return fail("INVALID_ID:" + id);
  }
  // Asked before the first removal, so a refusal leaves everything as it was.
  if (const auto wrapper = wrapper_finder::find_wrapper(id)) {
    return fail("kiv: live clear-psyche: the psyche wrapper of '" + id + "' is running (process " +
                std::to_string(*wrapper) + "); stop it first: kiv live stop " + id);
  }

  std::vector<std::string> removed;
  bool took_down = false;
  const auto state = remove_if_there(common::wrapper_state::wrapper_state_path(psyche_id));
  if (!state.ok()) return fail("kiv: live clear-psyche: " + state.error());
  if (*state) removed.push_back("the psyche's wrapper-state.json");
  const auto pid_file = remove_if_there(start::psyche_wrapper_pid_file(id));
  if (!pid_file.ok()) return fail("kiv: live clear-psyche: " + pid_file.error());
  if (*pid_file) removed.push_back("the wrapper's pid file");
  const fs::path psyche_dir = common::kivery::perch_dir(psyche_id);
  std::error_code ec;
  if (fs::exists(common::kivery::ready_file(psyche_id), ec)) {
    common::kivery::soft_stop_perch(psyche_dir, psyche_id);
    // The stop reports nothing back here, so its success is judged by whether the ready file is
    // gone.
    if (const auto why = kiv::stop::ready_file_remains(psyche_id)) {
      return fail("kiv: live clear-psyche: could not take perch '" + psyche_id +
                  "' down: its ready file remains: " + *why);
    }
    took_down = true;
  }

  std::string line;
  if (removed.empty() && !took_down) {
    line = "Nothing to clear for '" + id + "': no wrapper state, no pid file, psyche perch not up.";
  } else {
    std::vector<std::string> done;
    if (!removed.empty()) done.push_back("removed " + join(removed));
    if (took_down) done.push_back("took perch '" + psyche_id + "' down");
    // At least one entry exists here, so front() is valid; back() is used only when there are two,
    // as in "removed the wrapper's pid file; took perch 'x-psyche' down".
    line = "Cleared the psyche of '" + id + "': " + done.front() +
           (done.size() > 1 ? "; " + done.back() : std::string()) +
           ". Its stored context and undelivered messages are kept; the next start begins a "
           "fresh psyche session.";
  }
  line += "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
}

}  // namespace live::clear_psyche
