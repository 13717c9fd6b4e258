// Test helper: another program run as a real child process in the
// background, with its
// standard input taken from a given text and both output streams collected
// in files. A child still running when the object goes is killed and
// reaped, so a failing test never leaves it behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/child_process.h"  // eventually

namespace testing_support {

class KivChild {
 public:
  /// Starts `program` with `args` (argv[0] is the program) in the test's
  /// environment; `scratch` is a directory for the stream files. Throws
  /// when the program cannot be started.
  KivChild(const std::filesystem::path& program, const std::vector<std::string>& args,
               const std::filesystem::path& scratch, const std::string& input = "");
  ~KivChild();
  KivChild(const KivChild&) = delete;
  KivChild& operator=(const KivChild&) = delete;

  pid_t pid() const { return pid_; }
  /// Waits for the end; the exit status, or -1 when a signal ended it.
  int wait();
  /// What the child wrote so far.
  std::string out() const;
  std::string err() const;

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::filesystem::path out_path_;
  std::filesystem::path err_path_;
};

/// A finished kiv run.
struct KivRun {
  int status = -1;
  std::string out;
  std::string err;
};

/// Runs the built kiv with `args` to its end, `input` on standard input.
KivRun run_kiv_in(const std::vector<std::string>& args, const std::filesystem::path& scratch,
               const std::string& input = "");

}  // namespace testing_support
