#include "cli/dispatch.h"

#include <cstdio>
#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

#include "cli/help.h"
#include "cli/parse.h"
#include "common/core/hook_road.h"
#include "common/home/kivery.h"
#include "kiv/cleanup.h"
#include "kiv/doctor.h"
#include "kiv/echo_commune.h"
#include "kiv/hook_check.h"
#include "kiv/hook_idle.h"
#include "kiv/hook_prompt.h"
#include "kiv/hook_subagent.h"
#include "kiv/new_alarm.h"
#include "kiv/perch_list.h"
#include "kiv/plugin_session_start.h"
#include "kiv/poll.h"
#include "kiv/reply.h"
#include "kiv/resume.h"
#include "kiv/ring.h"
#include "kiv/send.h"
#include "kiv/setup.h"
#include "kiv/stop.h"
#include "kiv/version_changelog.h"
#include "kiv/whoami.h"
#include "live/boot_spine.h"
#include "live/clear_psyche.h"
#include "live/commune.h"
#include "live/context_commands.h"
#include "live/download.h"
#include "live/fork.h"
#include "live/list.h"
#include "live/pick_spec.h"
#include "live/pulse_wait.h"
#include "live/reboot.h"
#include "live/signoff.h"
#include "live/spine.h"
#include "live/start.h"
#include "live/stop.h"
#include "live/touch.h"
#include "live/wrapper/command.h"
#include "live/wrapper/lifecycle.h"

namespace cli {
namespace {

// The session hooks sit below the live layer, which builds the picker spec
// and the psyche's context; they get both from here, where every layer meets.
KIV_HOOK_ROAD kiv::plugin_session_start::LiveServices live_services() {
  kiv::plugin_session_start::LiveServices services;
  services.pick_spec_json = [] {
    try {
      return live::pick_spec::to_compact_json(live::pick_spec::build_spec(std::nullopt));
    } catch (const std::exception&) {
      return std::string();
    }
  };
  services.psyche_download = [](std::string_view self_id) -> std::optional<std::string> {
    try {
      return live::context::download_payload_for_injection(self_id);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  return services;
}

int run_plugin_session_start(const Commands::PluginSessionStart& args) {
  return kiv::plugin_session_start::run_command(args, live_services());
}

int run_session_resume(const Commands::SessionResume& args) {
  return kiv::resume::run(args, live_services().psyche_download);
}

// The starts move the psyche wrapper's last log aside; the wrapper, a layer
// above them, owns where that log lies.
int run_live_start(const LiveCommands::Start& args) {
  return live::start::run_start(args, live::wrapper::wrapper_log_path);
}

int run_live_revive(const LiveCommands::Revive& args) {
  return live::start::run_revive(args, live::wrapper::wrapper_log_path);
}

int run_live_fork(const LiveCommands::Fork& args) {
  return live::fork::run_fork(args, live::wrapper::wrapper_log_path);
}

int run_reboot(const Commands::Reboot& args) {
  return live::reboot::run_reboot(args, live::wrapper::wrapper_log_path);
}

int run_psyche_wrapper(const Commands::PsycheWrapper& args) {
  return live::wrapper::run_psyche_wrapper(args);
}

// The hooks Claude Code runs live for milliseconds: each trusts the
// directories it found in order for its whole life (see kivery.h).
template <typename Case, int (*Run)(const Case&)>
KIV_HOOK_ROAD int hook(const Case& args) {
  common::kivery::trust_checked_dirs(common::kivery::Trust::ForLife);
  return Run(args);
}

// Every command and its handler. `live` has no handler of its own: each of
// its subcommands has one. Aliases reach their command's handler, since the
// parse reports them under the command's own name.
constexpr std::tuple HANDLERS{
    Handler<Commands::Setup>(kiv::setup::run_setup),
    Handler<Commands::Poll>(kiv::poll::run_poll),
    Handler<Commands::Send>(kiv::send::run_send),
    Handler<Commands::Ring>(kiv::ring::run_ring),
    Handler<Commands::List>(kiv::perch_list::run_list),
    Handler<Commands::Whoami>(kiv::whoami::run_whoami),
    Handler<Commands::Stop>(kiv::stop::run_stop),
    Handler<Commands::CleanupSession>(kiv::cleanup::run_cleanup_session),
    // Nothing says what a GSD workflow set-up would set up, so the command
    // guesses nothing and says it is not available.
    Handler<Commands::GsdSetup>(not_available),
    Handler<Commands::Reboot>(run_reboot),
    Handler<Commands::Signoff>(live::signoff::run_deprecated_signoff),
    Handler<Commands::Stash>(live::signoff::run_deprecated_stash),
    Handler<Commands::Reply>(kiv::reply::run_reply),
    Handler<Commands::SessionResume>(run_session_resume),
    Handler<Commands::PluginSessionStart>(
        hook<Commands::PluginSessionStart, run_plugin_session_start>),
    Handler<Commands::NewAlarm>(kiv::new_alarm::run_new_alarm_command),
    Handler<Commands::VersionRemind>(kiv::version_changelog::run_version_remind_command),
    Handler<Commands::HookSubagentStart>(
        hook<Commands::HookSubagentStart, kiv::hook_subagent::run_hook_subagent_start>),
    Handler<Commands::HookSubagentStop>(
        hook<Commands::HookSubagentStop, kiv::hook_subagent::run_hook_subagent_stop>),
    Handler<Commands::ListWorking>(kiv::perch_list::run_list_working),
    Handler<Commands::PsycheWrapper>(run_psyche_wrapper),
    Handler<Commands::SpineWrapper>(live::spine::run_spine_wrapper),
    Handler<Commands::TouchWrapper>(live::touch::run_touch_wrapper),
    Handler<Commands::HookCheck>(hook<Commands::HookCheck, kiv::hook_check::run_hook_check>),
    Handler<Commands::HookIdle>(hook<Commands::HookIdle, kiv::hook_idle::run_hook_idle>),
    Handler<Commands::HookPrompt>(hook<Commands::HookPrompt, kiv::hook_prompt::run_hook_prompt>),
    Handler<Commands::Doctor>(kiv::doctor::run_doctor),
    Handler<Commands::EchoCommune>(kiv::echo_commune::run_echo_commune_command),
    Handler<LiveCommands::Start>(run_live_start),
    Handler<LiveCommands::Stop>(live::stop::run_stop),
    Handler<LiveCommands::List>(live::list::run_list),
    Handler<LiveCommands::Commune>(live::commune::run_commune),
    Handler<LiveCommands::PulseWait>(live::pulse_wait::run_pulse_wait),
    Handler<LiveCommands::ListPsyches>(live::list::run_list_psyches),
    Handler<LiveCommands::ContextSave>(live::context::run_save),
    Handler<LiveCommands::PsycheDownload>(live::context::run_download),
    Handler<LiveCommands::ClearPsyche>(live::clear_psyche::run_clear_psyche),
    Handler<LiveCommands::SuppressDrift>(live::context::run_suppress_drift),
    Handler<LiveCommands::Revive>(run_live_revive),
    Handler<LiveCommands::BootSpine>(live::boot_spine::run_boot_spine),
    Handler<LiveCommands::Signoff>(live::signoff::run),
    Handler<LiveCommands::AmendSignoff>(live::context::run_amend_signoff),
    Handler<LiveCommands::Fork>(run_live_fork),
    Handler<LiveCommands::PickSpec>(live::pick_spec::run_pick_spec),
};

template <typename Case>
KIV_HOOK_ROAD int handle(const Case& command) {
  if constexpr (std::is_same_v<Case, Commands::Live>) {
    return std::visit([](const auto& c) { return handle(c); }, command.command.value);
  } else {
    return std::get<Handler<Case>>(HANDLERS)(command);
  }
}

// The status of a command without options or arguments given by its name
// alone, run straight from `argv`; nothing when the line is any other.
// Claude Code starts such commands (the hook handlers) at every tool call
// and prompt; the parser would answer the same record (parse.h), and the
// vector of words, the parse and the visit of its outcome are code and
// heap a hook has no other use for.
KIV_HOOK_ROAD std::optional<int> run_bare(int argc, char** argv) {
  if (argc != 2) return std::nullopt;
  const std::string_view word = argv[1];
  std::optional<int> status;
  for_each_case<Commands::Variant>([&]<typename Case>(std::type_identity<Case>) {
    if (status || Case::NAME != word) return;
    Case command{};
    bool has_fields = false;
    Case::fields(command, [&](const auto&...) { has_fields = true; });
    if (!has_fields) status = handle(command);
  });
  return status;
}

void print(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

int report_not_available(const std::string& path) {
  print(stderr, "kiv: '" + path + "' is not available in this build\n");
  return 1;
}

KIV_HOOK_ROAD int dispatch(const Cli& cli) {
  if (!cli.command) {
    print(stdout, root_help_text());
    return 0;
  }
  return std::visit([](const auto& c) { return handle(c); }, cli.command->value);
}

KIV_HOOK_ROAD int run(int argc, char** argv) {
  if (const auto status = run_bare(argc, argv)) return *status;
  std::vector<std::string> args(argv, argv + argc);
  ParseOutcome outcome = parse(args);
  if (auto* cli = std::get_if<Cli>(&outcome)) return dispatch(*cli);
  if (auto* help = std::get_if<ShowHelp>(&outcome)) {
    print(stdout, help->text);
    return 0;
  }
  if (auto* version = std::get_if<ShowVersion>(&outcome)) {
    print(stdout, version->text);
    return 0;
  }
  print(stderr, std::get<UsageError>(outcome).text);
  return EXIT_USAGE;
}

}  // namespace cli
