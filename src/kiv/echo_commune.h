// The echo commune: the hidden command
//
//   kiv _echo-commune [--force] [--forward-to-self] <SESSION_UUID> <SELF_ID> <PSYCHE_ID>
//
// which the psyche wrapper starts when the Self has gone idle for a while,
// after the Self's session was cleared or compacted, and before it ends an
// orphaned psyche. One run, in order:
//   1. takes the Self's echo lock (one run per Self at a time, so two runs
//      never brief the same window twice);
//   2. cuts the Self's transcript, from its commune cursor on, into an
//      excerpt file in the psyche directory (echo_excerpt.h);
//   3. when there are new lines, has a small Claude model ("haiku") read the
//      excerpt and write briefs, each between [BRIEF] and [/BRIEF];
//   4. advances the cursor (after a model run only once it succeeded, so a
//      failed run is retried), and delivers each brief as an echo_commune
//      envelope to the psyche and, when asked, to the Self:
//
//   <EVENT type="echo_commune" from="x-psyche" timestamp="..." machine="..." project="..."
//   note="Echo commune brief — auto-fired">brief</EVENT>
//
// The transcript is <claude projects>/<encoded Self project>/<uuid>.jsonl,
// the project being the `cwd` of the Self's perch record; the stamp of the
// envelope is that project's too. The run's lines go to the agent's
// wrapper log under the tag "[ECHO-COMMUNE]". Exit status 0 when briefs
// were delivered or there was nothing new; 1 when the run could do
// nothing (its reason logged and printed on standard error).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/commands.h"
#include "common/platform/spawn.h"
#include "common/tracked/git.h"

namespace kiv::echo_commune {

/// The environment variable set on every `claude` that kiv runs itself (the
/// echo commune's model, the psyche's turns); a non-empty value marks a
/// session that is no Self, in which kiv's hooks stay silent.
inline constexpr const char* ECHO_COMMUNE_ENV = "KIV_ECHO_COMMUNE";

/// The note every brief carries.
inline constexpr std::string_view ECHO_COMMUNE_NOTE = "Echo commune brief — auto-fired";

/// How long the model may run before its process group is killed.
inline constexpr std::chrono::seconds HAIKU_LIMIT{120};

/// The marker word of one brief in the model's answer.
inline constexpr std::string_view BRIEF_MARKER = "BRIEF";

/// A child process ready to start.
struct PreparedChild {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::filesystem::path cwd;
  /// Set on top of our environment.
  common::spawn::EnvList set_env;
  /// Taken out of it.
  std::vector<std::string> unset_env;
};

/// `claude -p --model haiku --effort low --output-format json
/// --no-session-persistence --disable-slash-commands --allowed-tools "Read
/// Grep Glob Bash(git log:*) Bash(git diff:*) Bash(git status)" --add-dir
/// <add_dir_1> --add-dir <add_dir_2> --setting-sources user` in
/// `psyche_dir`, with CLAUDE_CODE_DISABLE_CLAUDE_MDS=1 and
/// KIV_ECHO_COMMUNE=1 and without KIV_SESSION_ID.
PreparedChild build_haiku_command(const std::filesystem::path& psyche_dir,
                                  std::string_view add_dir_1, std::string_view add_dir_2);

/// The echo_commune envelope: attributes type, from, timestamp, the stamp's,
/// note (each escaped), then the escaped body.
std::string compose_echo_commune(std::string_view from, std::string_view timestamp,
                                 const common::git::Stamp& stamp, std::string_view note,
                                 std::string_view body);

/// Delivers (target, body) to the psyche.
using PsycheDeliverer = std::function<void(const std::string& target, const std::string& body)>;
/// Delivers (target, sender, body) to the Self.
using SelfDeliverer = std::function<void(const std::string& target, const std::string& sender,
                                         const std::string& body)>;

/// For each brief in order, empty ones skipped: its envelope from
/// "<self_id>-psyche" to `psyche_target`, then, with `forward_to_self`, the
/// same envelope to `self_id`.
void dispatch_commune_markers(std::string_view self_id, std::string_view psyche_target,
                              const std::vector<std::string>& briefs, std::string_view timestamp,
                              const common::git::Stamp& stamp, bool forward_to_self,
                              const PsycheDeliverer& deliver_to_psyche,
                              const SelfDeliverer& deliver_to_self);

/// The text the model gets on standard input, pointing it at the excerpt
/// file (a name in its working directory).
std::string haiku_prompt(std::string_view self_id, std::string_view excerpt_name);

/// The briefs of the model's answer: the contents of its BRIEF markers in
/// order; an answer without any is one brief as a whole (trimmed); a blank
/// answer none.
std::vector<std::string> briefs_from_answer(std::string_view answer);

using EchoCommuneArgs = cli::Commands::EchoCommune;

/// What a run may be given besides its arguments; tests shorten the limit.
struct RunSettings {
  std::chrono::milliseconds haiku_limit = HAIKU_LIMIT;
  /// Unix seconds now.
  std::function<std::int64_t()> wall_now;
};

/// One echo-commune run (see the header comment); its exit status.
int run_echo_commune(const EchoCommuneArgs& args, const RunSettings& settings);

/// The `_echo-commune` command.
int run_echo_commune_command(const EchoCommuneArgs& args);

}  // namespace kiv::echo_commune
