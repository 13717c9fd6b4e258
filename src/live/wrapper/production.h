// The loop's collaborators as the `_psyche-wrapper` command runs them: the
// real inner poll, the real clocks and handoff query, and the steps whose
// modules have not been built yet in their least form. Claude turns, echo
// communes, orphan detection, file drops and the handoff start are such
// steps: a turn that is not available writes one log line and does
// nothing (no session, no reply; a final turn still ends the loop), the
// orphan check never confirms, the file-drop arm never matches, and a
// handoff start returns as failed.
#pragma once

#include "live/wrapper/loop.h"

namespace live::wrapper {

class ProductionCollaborators : public Collaborators {
 public:
  std::optional<PollOutput> run_inner_poll(WrapperState& state, bool as_handoff_child) override;

  void init_session(WrapperState& state) override;
  std::optional<std::string> resume_session_checked(WrapperState& state,
                                                    const std::string& delivery) override;
  bool final_session(WrapperState& state, const std::string& delivery) override;
  void handle_pulse_trigger_recovery(WrapperState& state, const std::string& delivery) override;
  std::vector<Marker> parse_markers(const std::string& reply) override;
  void emit_inwrapper_boot(const std::string& self_id, const std::string& session_id) override;

  bool check_orphan(WrapperState& state) override;
  void fire_echo_commune_if_due(WrapperState& state) override;
  void fire_echo_commune_force(WrapperState& state, const std::string& prior_session,
                               bool forward_to_self, const std::string& source) override;
  FileDropOutcome handle_file_drop_arm(WrapperState& state, const std::string& delivery) override;
  std::optional<std::filesystem::path> handoff_available() override;
  void perform_wrapper_handoff(WrapperState& state, const std::filesystem::path& target) override;

  MonotonicClock::time_point monotonic_now() override;
  std::int64_t wall_now_secs() override;
  void sleep_for(std::chrono::milliseconds duration) override;
};

}  // namespace live::wrapper
