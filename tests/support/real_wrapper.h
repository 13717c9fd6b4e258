// Test fixture for tests that run the real psyche wrapper of the built kiv:
// a tracked home (TrackedTest), the stand-in `claude` first on PATH
// (answering "Noted." to every run not told otherwise), none of the
// variables of a handoff, an inner poll or a Self's session inherited from
// the test run, and every wrapper the test adopts (with its session, the
// inner poll included) and every stand-in still running killed at the end,
// on every path.
#pragma once

#include <cstdint>
#include <vector>

#include "common/process/process_tree.h"
#include "support/fake_claude.h"
#include "support/tracked_fixture.h"

namespace testing_support {

/// The Claude session id the tests give the Self (KIV_SESSION_ID).
inline constexpr const char* SELF_SESSION = "0a1b2c3d-1111-4222-8333-444455556666";

class RealWrapperTest : public TrackedTest {
 protected:
  RealWrapperTest();
  ~RealWrapperTest() override;

  /// Kills wrapper `pid` at the end, while it is still the process that
  /// runs now (same id, same start).
  void adopt_wrapper(std::uint32_t pid);

  /// Whether stand-in run `n` (1-based) starts and finishes in time.
  bool call_done(int n);

  FakeClaude fake_;

 private:
  std::vector<common::process_tree::ProcessIdentity> wrappers_;
};

}  // namespace testing_support
