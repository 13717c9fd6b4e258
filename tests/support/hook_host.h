// A stand-in Claude Code process (the claude_hook_host fake) that runs one
// program as its child with a given standard input, for tests of commands
// that find their session through the Claude process above them. The host
// starts, reports its pid and waits; the test writes records naming that pid,
// then lets the program run. The host is killed and reaped on destruction, on
// every path of the test.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

class HookHost {
 public:
  /// What the program left behind.
  struct Outcome {
    int status = -1;  ///< exit status; 128 + signal when killed
    std::string out;
    std::string err;
  };

  /// Starts the host for `argv` (argv[0] is the program's path) with `input`
  /// as its standard input; `scratch` holds the host's files. Throws when the
  /// host does not come up.
  HookHost(const std::vector<std::string>& argv, const std::string& input,
           const std::filesystem::path& scratch);
  ~HookHost();
  HookHost(const HookHost&) = delete;
  HookHost& operator=(const HookHost&) = delete;

  /// The host's pid: the Claude process the program will find above it.
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }

  /// Lets the program run and waits (at most a minute) for the host to end.
  Outcome run();

 private:
  pid_t pid_ = -1;
  std::filesystem::path dir_;
};

/// Path of the claude_hook_host fake.
std::filesystem::path hook_host_program();

}  // namespace testing_support
