/*
 * Binds the loop's Collaborators interface to the real work. The turn, echo, orphan and file-drop
 * methods hand their arguments to free functions of this namespace, adding the settings or
 * detached start the object holds. The handoff methods share backoff_, which lasts as long as the
 * object: perform_wrapper_handoff passes it to the handoff, and handoff_available consults it
 * before it offers a target. The stop test inside the settings also cuts short sleep_for, and with
 * it the waits of the orphan check.
 */
#include "live/wrapper/production.h"

#include <algorithm>
#include <thread>

#include "common/wrapper_shared/handoff.h"
#include "live/wrapper/file_drop.h"
#include "live/wrapper/lifecycle.h"
#include "live/wrapper/orphan.h"

namespace live::wrapper {

ProductionCollaborators::ProductionCollaborators()
    : ProductionCollaborators(TurnSettings::standard(), standard_detached_start()) {}

ProductionCollaborators::ProductionCollaborators(TurnSettings settings, DetachedStart start)
    : ProductionCollaborators(std::move(settings), std::move(start), HandoffWorld::standard()) {}

// The shorter constructors delegate down to this one, so the members are set in one place;
// backoff_ is not a parameter and starts out default.
ProductionCollaborators::ProductionCollaborators(TurnSettings settings, DetachedStart start,
                                                 HandoffWorld world)
    : settings_(std::move(settings)), start_(std::move(start)), world_(std::move(world)) {}

std::optional<PollOutput> ProductionCollaborators::run_inner_poll(WrapperState& state,
                                                                  bool as_handoff_child) {
  return poll_psyche(state, as_handoff_child);
}

TurnEnd ProductionCollaborators::init_session(WrapperState& state) {
  // The qualifier is needed: inside the class the plain name finds this member, which hides the
  // free function.
  return live::wrapper::init_session(state, settings_);
}

TurnOutcome ProductionCollaborators::resume_session_checked(WrapperState& state,
                                                            const std::string& delivery) {
  return live::wrapper::resume_session_outcome(state, delivery, settings_);
}

bool ProductionCollaborators::final_session(WrapperState& state, const std::string& delivery) {
  // The wrapper stops after the final turn whatever became of its input.
  (void)live::wrapper::final_session(state, delivery, settings_);
  return true;
}

PulseRecovery ProductionCollaborators::handle_pulse_trigger_recovery(WrapperState& state,
                                                                     const std::string& delivery) {
  return live::wrapper::handle_pulse_trigger_recovery(state, delivery, settings_);
}

std::vector<Marker> ProductionCollaborators::parse_markers(const std::string& reply) {
  // Unqualified, this would still compile, since the member takes the same argument, and would
  // call itself without end.
  return live::wrapper::parse_markers(reply);
}

void ProductionCollaborators::emit_inwrapper_boot(const std::string& self_id,
                                                  const std::string& session_id) {
  live::wrapper::emit_inwrapper_boot(self_id, session_id);
}

OrphanVerdict ProductionCollaborators::check_orphan(WrapperState& state) {
  // The orphan check waits through this object's sleep_for, so a stop ends its waits early: a wait
  // that returns does not prove that the full time has passed.
  return live::wrapper::orphan_verdict(state,
                                       [this](std::chrono::milliseconds d) { sleep_for(d); });
}

void ProductionCollaborators::fire_echo_commune_if_due(WrapperState& state) {
  live::wrapper::fire_echo_commune_if_due(state, start_);
}

void ProductionCollaborators::fire_echo_commune_force(WrapperState& state,
                                                      const std::string& prior_session,
                                                      bool forward_to_self,
                                                      const std::string& source) {
  live::wrapper::fire_echo_commune_force(state, prior_session, forward_to_self, source, start_);
}

FileDropOutcome ProductionCollaborators::handle_file_drop_arm(WrapperState& state,
                                                              const std::string& delivery) {
  // Built anew for each call: whatever must outlast one drop has to live in `state` or the
  // settings, not in the dispatcher.
  WrapperFileDropDispatcher dispatcher(state, settings_);
  return live::wrapper::handle_file_drop_arm(dispatcher, delivery);
}

std::optional<std::filesystem::path> ProductionCollaborators::handoff_available() {
  auto target = common::handoff::handoff_available();
  if (!target) return std::nullopt;
  // Back-off goes by the identity of the file, not by its path. A target whose identity cannot be
  // had is still offered, as there is nothing to look up. The time comes from world_, so a test
  // can supply its own.
  const auto build = common::file_identity::identity_of(*target);
  if (build && backoff_.skips(*build, world_.now())) return std::nullopt;
  return target;
}

void ProductionCollaborators::perform_wrapper_handoff(WrapperState& state,
                                                      const std::filesystem::path& target) {
  // Handed the same backoff_ that handoff_available asks; with a separate one, a build put on
  // back-off here would be offered again at the next query.
  live::wrapper::perform_wrapper_handoff(state, target, backoff_, world_);
}

MonotonicClock::time_point ProductionCollaborators::monotonic_now() {
  return MonotonicClock::now();
}

std::int64_t ProductionCollaborators::wall_now_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // The cast drops the fraction of a second, and a clock before 1970 gives 0. The type is spelled
  // out because std::max needs both arguments alike, and the literal and count() may differ.
  return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

void ProductionCollaborators::sleep_for(std::chrono::milliseconds duration) {
  // In slices, so that a stop asked for meanwhile ends the wait soon.
  constexpr std::chrono::milliseconds kSlice{100};
  // The deadline is fixed once, so slices that oversleep do not add up: a wait of 250 ms sleeps
  // 100, 100 and then about the 50 left.
  const auto until = MonotonicClock::now() + duration;
  // Tested before the first slice, so a stop already asked for returns at once. A duration of zero
  // or less returns without sleeping.
  while (!stop_requested()) {
    const auto now = MonotonicClock::now();
    if (now >= until) return;
    std::this_thread::sleep_for(std::min<MonotonicClock::duration>(until - now, kSlice));
  }
}

// Asks the settings anew at each call and keeps no answer; sleep_for calls it between slices, so
// the test should stay cheap.
bool ProductionCollaborators::stop_requested() { return settings_.stop(); }

}  // namespace live::wrapper
