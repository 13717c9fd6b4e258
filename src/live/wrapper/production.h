// The loop's collaborators as the `_psyche-wrapper` command runs them: the
// real inner poll, the psyche's Claude turns, the file-drop arm, the echo
// commune's cadence and forced fire, the orphan check, the clocks, and the
// handoff: the query (less the builds a failed successor put on back-off)
// and the start of the successor.
#pragma once

#include "live/wrapper/claude.h"
#include "live/wrapper/echo_fire.h"
#include "live/wrapper/handoff.h"
#include "live/wrapper/loop.h"

namespace live::wrapper {

class ProductionCollaborators : public Collaborators {
 public:
  /// With the standard turn settings and the real detached start.
  ProductionCollaborators();
  /// With the given ones (tests shorten the turn limit).
  ProductionCollaborators(TurnSettings settings, DetachedStart start);
  /// With a handoff world of the test's as well.
  ProductionCollaborators(TurnSettings settings, DetachedStart start, HandoffWorld world);

  std::optional<PollOutput> run_inner_poll(WrapperState& state, bool as_handoff_child) override;

  TurnEnd init_session(WrapperState& state) override;
  TurnOutcome resume_session_checked(WrapperState& state, const std::string& delivery) override;
  bool final_session(WrapperState& state, const std::string& delivery) override;
  PulseRecovery handle_pulse_trigger_recovery(WrapperState& state,
                                              const std::string& delivery) override;
  std::vector<Marker> parse_markers(const std::string& reply) override;
  void emit_inwrapper_boot(const std::string& self_id, const std::string& session_id) override;

  OrphanVerdict check_orphan(WrapperState& state) override;
  void fire_echo_commune_if_due(WrapperState& state) override;
  void fire_echo_commune_force(WrapperState& state, const std::string& prior_session,
                               bool forward_to_self, const std::string& source) override;
  FileDropOutcome handle_file_drop_arm(WrapperState& state, const std::string& delivery) override;
  std::optional<std::filesystem::path> handoff_available() override;
  void perform_wrapper_handoff(WrapperState& state, const std::filesystem::path& target) override;

  MonotonicClock::time_point monotonic_now() override;
  std::int64_t wall_now_secs() override;
  void sleep_for(std::chrono::milliseconds duration) override;
  bool stop_requested() override;

 private:
  TurnSettings settings_;
  DetachedStart start_;
  HandoffWorld world_;
  HandoffBackoff backoff_;
};

}  // namespace live::wrapper
