// The steps of the session-start hook timed one by one, in process, under
// bench/session_hooks_bench.sh, which copies this program as "kiv" into a
// plugin cache of six versions so that the version trampoline lists and
// parses them as in an installed plugin. NUQ_HOME, HOME, CLAUDE_ENV_FILE
// and the current directory are the script's; the session's perch is a
// live Self of the calling shell (the Claude process seen from here).
//
// Usage: session_start_steps ROUNDS
// Prints one line per step: its median microseconds.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "common/home/kivery.h"
#include "common/home/perch.h"
#include "common/home/types.h"
#include "common/session/session_perch.h"
#include "kiv/hook_check.h"
#include "kiv/hook_input.h"
#include "kiv/plugin_session_start.h"
#include "kiv/resume.h"
#include "kiv/session_env.h"
#include "kiv/version_trampoline.h"
#include "live/pick_spec.h"
#include "median_timer.h"

namespace pss = kiv::plugin_session_start;
using common::types::InfoJson;
using common::types::PerchState;

namespace {

constexpr const char* kSelf = "bench-self";
constexpr const char* kPrior = "5d1e0c36-0c52-4a3e-9b8e-6f0e2b1c7a42";
constexpr const char* kNew = "0b7c5f52-4a0e-4d35-9d0e-3b1f2f0c9a11";

void own_live_perch(const char* session) {
  const auto claude = common::types::get_parent_pid();
  const InfoJson info =
      InfoJson::create(kSelf, "listen", claude.value_or(1), session, PerchState::Live, claude, {});
  (void)common::kivery::write_info(kSelf, info);
  std::ofstream(common::kivery::ready_file(kSelf), std::ios::trunc);
}

void reset_env_file(const kiv::hook_input::HookInput& input) {
  if (const auto file = kiv::session_env::env_file_path()) {
    std::FILE* f = std::fopen(file->c_str(), "w");
    if (f) std::fclose(f);
    (void)pss::write_session_env(input);
  }
}

void report(const char* step, double us) { std::fprintf(stderr, "  %-44s %9.1f us\n", step, us); }

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 1000;
  const std::string startup_text =
      R"({"session_id":")" + std::string(kNew) + R"(","source":"startup"})";
  const auto startup = kiv::hook_input::parse(startup_text);
  const auto clear =
      kiv::hook_input::parse(R"({"session_id":")" + std::string(kNew) + R"(","source":"clear"})");
  own_live_perch(kPrior);
  reset_env_file(startup);

  report("1 parse the hook input",
         median_us(rounds, [&] { (void)kiv::hook_input::parse(startup_text); }));
  report("2 write_session_env", median_us(rounds, [&] { (void)pss::write_session_env(startup); }));
  reset_env_file(startup);
  report("3 snapshot_prior_session_id",
         median_us(rounds, [&] { (void)pss::snapshot_prior_session_id(startup); }));
  report("4 refresh_info_json_session_id", median_us(rounds, [&] {
           own_live_perch(kPrior);
           pss::refresh_info_json_session_id(startup);
         }));
  report("  (rewriting the record alone)", median_us(rounds, [] { own_live_perch(kPrior); }));
  report("5 version_trampoline (6 versions, none newer)",
         median_us(rounds, [] { kiv::version_trampoline::version_trampoline(); }));
  report("6 sync_settings_json (in step)",
         median_us(rounds, [] { kiv::version_trampoline::sync_settings_json(); }));
  report("7 re-orientation gates (startup)",
         median_us(rounds, [&] { (void)pss::inject_reorientation_if_needed(startup, kPrior); }));
  report("7 re-orientation of a clear, control message", median_us(rounds, [&] {
           (void)pss::inject_reorientation_if_needed(clear, std::string(kPrior));
         }));
  report("8 auto-pick: perch lookup by Claude process",
         median_us(rounds, [] { (void)common::session_perch::find_perch_by_parent_pid(); }));
  report("8 auto-pick: picker spec as compact JSON",
         median_us(rounds, [] { (void)live::pick_spec::build_spec(std::nullopt).dump(); }));
  report("9 resume (own live perch, no context)",
         median_us(rounds, [&] { kiv::resume::run_with_input(startup_text); }));
  return 0;
}
