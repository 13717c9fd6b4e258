// Test helper around the stand-in `claude` (tests/fakes/claude.cpp): puts a
// folder holding `claude` (and, when asked, `zub`) first on PATH, points
// the stand-in at a record folder, queues its answers and reads back what
// each run was given. Restores PATH and the variable when it goes.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_home.h"

namespace testing_support {

/// What one run of the stand-in was given.
struct FakeClaudeCall {
  std::string name;               ///< "claude" or "zub"
  std::vector<std::string> argv;  ///< argv[0] included
  std::vector<std::string> env;   ///< "NAME=VALUE" entries
  std::string cwd;
  std::optional<std::string> stdin_text;  ///< nothing when left unread
  bool done = false;                      ///< finished (not hung or killed)
  std::optional<pid_t> pid;               ///< its process id, once written
  bool waiting = false;                   ///< waits for its "wait_for" path

  /// argv without argv[0].
  std::vector<std::string> args() const;
  /// The value of `name` in the environment, if set.
  std::optional<std::string> env_value(const std::string& name) const;
};

class FakeClaude {
 public:
  /// Under `root`: bin/ with the stand-ins, calls/ for the records.
  explicit FakeClaude(const std::filesystem::path& root, bool with_zub = false);

  /// The answer of run `n` (1-based); members as the stand-in documents.
  void queue(int n, const nlohmann::json& answer) const;
  /// The answer of every run without its own.
  void queue_default(const nlohmann::json& answer) const;

  /// From now on every run keeps its input in its session's transcript,
  /// as the client does (a run's "keep_prompt" says otherwise for it).
  void keep_prompts() const;

  /// Runs started so far.
  int call_count() const;
  /// Run `n` (1-based).
  FakeClaudeCall call(int n) const;

  const std::filesystem::path& bin_dir() const { return bin_; }
  const std::filesystem::path& record_dir() const { return record_; }

  /// A stdout text in Claude's JSON form: {"type":"result","result":text}.
  static std::string json_result(const std::string& text);

 private:
  std::filesystem::path bin_;
  std::filesystem::path record_;
  /// Runs known to have started.
  mutable int counted_ = 0;
  ScopedEnv env_;
};

}  // namespace testing_support
