// Test fixture for the live-agent starts: the psyche_wrapper stand-in
// (tests/fakes/psyche_wrapper.cpp) copied to <root>/bin/kiv, so it counts as
// our executable, and KIV_TEST_PSYCHE_WRAPPER_EXE pointing at it, so every
// `kiv live start` of the test starts it in place of the real wrapper. The
// stand-ins record themselves in records_dir(); every stand-in (and child of
// one) still running when the test ends is killed, on every path.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/child_process.h"
#include "support/tracked_fixture.h"

namespace testing_support {

class StandInWrapperTest : public TrackedTest {
 protected:
  StandInWrapperTest();
  ~StandInWrapperTest() override;

  /// The stand-in copy named "kiv".
  std::filesystem::path standin() const { return root() / "bin" / "kiv"; }
  std::filesystem::path records_dir() const { return root() / "records"; }

  /// Every record written so far, in no particular order.
  std::vector<nlohmann::json> records() const;
  /// The first record, once one exists (nothing after `timeout`).
  std::optional<nlohmann::json> wait_for_record(std::chrono::milliseconds timeout = WAIT_LIMIT);

  /// Runs the built kiv with `args` and the extra variables to its end.
  RunResult kiv(const std::vector<std::string>& args,
                const std::vector<std::pair<std::string, std::string>>& set_env = {});

  /// True while `pid` is a running process (not a zombie).
  static bool alive(pid_t pid);
  /// Waits until `pid` no longer runs.
  static bool ends(pid_t pid, std::chrono::milliseconds timeout = WAIT_LIMIT);
};

}  // namespace testing_support
