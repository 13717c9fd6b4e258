// Fixture for the session-start hooks: a temporary home (NUQ_HOME, HOME,
// CLAUDE_CONFIG_DIR), a session environment file, a project directory the
// test runs in, and none of the variables that change what a session start
// does. Hooks run under a HookHost, the stand-in Claude Code process that
// perch records name as their parent.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/home/types.h"
#include "support/hook_host.h"
#include "support/temp_home.h"

namespace testing_support {

class SessionHookTest : public TempHomeTest {
 protected:
  SessionHookTest();
  ~SessionHookTest() override;

  /// CLAUDE_ENV_FILE (not created).
  std::filesystem::path env_file() const { return root() / "env" / "session.sh"; }
  /// The current directory during the test.
  std::filesystem::path project() const { return root() / "project"; }

  /// A host that will run `exe` (kiv by default) with `args` and `input`.
  std::unique_ptr<HookHost> host(const std::string& input,
                                 const std::vector<std::string>& args = {"plugin-session-start"},
                                 const std::optional<std::filesystem::path>& exe = std::nullopt);

  /// Writes the record of perch `id` and, when `ready`, its "ready" file.
  static void perch(const std::string& id, common::types::PerchState state,
                    common::types::PidValue pid, const std::string& session,
                    std::optional<std::uint32_t> parent_pid, bool ready = true);

  /// The session id the record of `id` holds; empty when it does not read.
  static std::string session_of(const std::string& id);

  /// Every undelivered body in the spool of `id` as "from|body".
  static std::vector<std::string> spooled(const std::string& id);

 private:
  std::filesystem::path saved_cwd_;
};

/// A hook input with the given members (absent when nothing).
std::string hook_input(const std::optional<std::string>& session_id,
                       const std::optional<std::string>& source,
                       const std::optional<std::string>& agent_type = std::nullopt);

}  // namespace testing_support
