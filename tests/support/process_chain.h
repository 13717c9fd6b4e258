// A chain of real processes built from the chain_node fake, for tests that
// walk parent links: each link is started from a chosen path (its kernel
// name is that path's base name) with a chosen argv[0]. The chain is taken
// down when the object goes, on every path of the test.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

class ProcessChain {
 public:
  struct Link {
    std::filesystem::path program;
    std::string argv0;
  };

  /// Starts `links` (first = oldest ancestor) and waits until the last one
  /// runs; `scratch` is a directory for the pid files. Throws when the chain
  /// does not come up.
  ProcessChain(const std::vector<Link>& links, const std::filesystem::path& scratch);
  ~ProcessChain();
  ProcessChain(const ProcessChain&) = delete;
  ProcessChain& operator=(const ProcessChain&) = delete;

  /// Pid of link `i` (0 = the first started).
  std::uint32_t pid(std::size_t i) const { return pids_.at(i); }
  std::uint32_t leaf() const { return pids_.back(); }

 private:
  void stop();

  pid_t top_ = -1;
  std::vector<std::uint32_t> pids_;
};

/// Path of the chain_node fake.
std::filesystem::path chain_node_program();

/// Gives this process the kernel name `name` (at most 15 bytes) while it
/// lives, and its own name back after. Named with "claude", the test process
/// stands for Claude Code above the commands it starts: their walk up the
/// process chain stops at it.
class ScopedProcessName {
 public:
  explicit ScopedProcessName(const char* name);
  ~ScopedProcessName();
  ScopedProcessName(const ScopedProcessName&) = delete;
  ScopedProcessName& operator=(const ScopedProcessName&) = delete;

 private:
  char saved_[17] = {};
};

}  // namespace testing_support
