// Test fixture for the tracked store: a fresh home (TempHomeTest) whose
// tracked root is not created yet, no git variable or COMPUTERNAME of the
// test run, the current directory in the temporary folder (outside any
// repository), and helpers that read the store back with plain git.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/git_fixture.h"
#include "support/temp_home.h"

namespace testing_support {

class TrackedTest : public TempHomeTest {
 protected:
  TrackedTest();

  std::filesystem::path tracked() const { return home() / "psyches" / "tracked"; }
  std::filesystem::path seed() const { return tracked() / "seed"; }
  std::filesystem::path agent(const std::string& id) const { return tracked() / "agents" / id; }

  /// git_ok in the seed.
  std::string in_seed(const std::vector<std::string>& args) const { return git_ok(seed(), args); }
  /// The subjects of `ref`'s commits, newest first.
  std::vector<std::string> subjects(const std::string& ref) const;
  /// The names of the administrative entries under seed/worktrees.
  std::vector<std::string> worktree_entries() const;
  /// Makes "git" a stand-in that records each run into recorded_git_runs().
  void record_git_runs();
  std::string recorded_git_runs() const;

 private:
  ScopedCwd cwd_;
};

}  // namespace testing_support
