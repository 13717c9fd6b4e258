#include "live/wrapper/production.h"

#include <fmt/core.h>

#include <algorithm>
#include <thread>

#include "common/handoff.h"
#include "live/wrapper/lifecycle.h"

namespace live::wrapper {

namespace {

void log_unavailable(const WrapperState& state, std::string_view step) {
  log(state, fmt::format("{}: not available in this build, skipped", step));
}

}  // namespace

std::optional<PollOutput> ProductionCollaborators::run_inner_poll(WrapperState& state,
                                                                  bool as_handoff_child) {
  return poll_psyche(state, as_handoff_child);
}

void ProductionCollaborators::init_session(WrapperState& state) {
  log_unavailable(state, "init_session");
}

std::optional<std::string> ProductionCollaborators::resume_session_checked(
    WrapperState& state, const std::string& /*delivery*/) {
  log_unavailable(state, "resume_session_checked");
  return std::nullopt;
}

bool ProductionCollaborators::final_session(WrapperState& state, const std::string& /*delivery*/) {
  log_unavailable(state, "final_session");
  return true;
}

void ProductionCollaborators::handle_pulse_trigger_recovery(WrapperState& state,
                                                            const std::string& /*delivery*/) {
  log_unavailable(state, "handle_pulse_trigger_recovery");
}

std::vector<Marker> ProductionCollaborators::parse_markers(const std::string& /*reply*/) {
  return {};
}

void ProductionCollaborators::emit_inwrapper_boot(const std::string& /*self_id*/,
                                                  const std::string& /*session_id*/) {}

bool ProductionCollaborators::check_orphan(WrapperState& /*state*/) { return false; }

void ProductionCollaborators::fire_echo_commune_if_due(WrapperState& /*state*/) {}

void ProductionCollaborators::fire_echo_commune_force(WrapperState& state,
                                                      const std::string& /*prior_session*/,
                                                      bool /*forward_to_self*/,
                                                      const std::string& /*source*/) {
  log_unavailable(state, "[FIRE-EC] fire_echo_commune_force");
}

FileDropOutcome ProductionCollaborators::handle_file_drop_arm(WrapperState& /*state*/,
                                                              const std::string& /*delivery*/) {
  return FileDropOutcome::Miss;
}

std::optional<std::filesystem::path> ProductionCollaborators::handoff_available() {
  return common::handoff::handoff_available();
}

void ProductionCollaborators::perform_wrapper_handoff(WrapperState& /*state*/,
                                                      const std::filesystem::path& /*target*/) {}

MonotonicClock::time_point ProductionCollaborators::monotonic_now() {
  return MonotonicClock::now();
}

std::int64_t ProductionCollaborators::wall_now_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

void ProductionCollaborators::sleep_for(std::chrono::milliseconds duration) {
  std::this_thread::sleep_for(duration);
}

}  // namespace live::wrapper
