// Test fixture for tests that run the real Claude Code: the npm package
// pinned by tests/claude_code (installed into the build tree by ./test.sh),
// run against a Messages API double on 127.0.0.1 under a whole, explicit
// environment (`env -i`), so nothing the test process inherited reaches it.
// HOME, CLAUDE_CONFIG_DIR and NUQ_HOME are the test's own, under root().
//
// CLAUDE_CODE_MAX_RETRIES=0 keeps a failed request from being retried for
// minutes, unless a test asks for the client's own retries. Without the installed client these
// tests skip (one line says why); under CI=true they fail.
#pragma once

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/messages_api_double.h"
#include "support/temp_home.h"

namespace testing_support {

/// How long one run of the client may take: Node's start alone takes tens
/// of seconds on a machine loaded to several times its cores.
inline constexpr std::chrono::milliseconds CLIENT_LIMIT = std::chrono::seconds(180);

/// The installed client's `claude`.
std::filesystem::path claude_exe();

/// How many times `part` occurs in `text`.
std::size_t count_of(const std::string& text, const std::string& part);

/// The text of the messages after the agent's last answer: the new prompt
/// with its context.
std::string since_last_answer(const nlohmann::json& body);

class RealClientTest : public TempHomeTest {
 protected:
  void SetUp() override;

  std::filesystem::path user_home() const { return root() / "user"; }
  std::filesystem::path config() const { return root() / "claude"; }
  std::filesystem::path project() const { return root() / "project"; }
  std::filesystem::path market() const { return root() / "market"; }

  /// The client's whole environment, as NAME=VALUE: the test's homes, the
  /// API at `base_url`, no retries. `sandboxed` adds IS_SANDBOX=1, with
  /// which the client runs tools without asking as root; `claude_on_path`
  /// puts the client's directory first on PATH, for kiv to find it;
  /// `own_retries` leaves the client's retry settings at their defaults.
  std::vector<std::string> client_env(const std::string& base_url, bool sandboxed = true,
                                      bool claude_on_path = false, bool own_retries = false) const;

  /// Runs `program` with `args` in `cwd` (empty: the project) under
  /// client_env(base_url).
  RunResult run(const std::string& program, const std::vector<std::string>& args,
                const std::string& base_url = "http://127.0.0.1:9",
                const std::filesystem::path& cwd = {});

  RunResult claude(const std::vector<std::string>& args, const MessagesApiDouble& api);

  /// One print-mode turn of a fresh session (or of `resume` when given).
  RunResult prompt(const std::string& text, const MessagesApiDouble& api,
                   const std::string& resume = "");

  /// The README's way: install-plugin.sh lays the build out as a
  /// marketplace, then the client adds it and installs the plugin.
  void install_plugin();
};

}  // namespace testing_support
