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

  /// The administrative entry that agents/<id>/.git names.
  std::filesystem::path admin_of(const std::string& id) const;

  /// How a `worktree add` killed at its limit leaves a worktree (git's own
  /// clean-up never runs), built by hand from a whole worktree.
  enum class HalfMade {
    HeadOfZeros,       ///< killed before HEAD was set: HEAD of zeros, locked, nothing checked out
    EmptyCheckout,     ///< killed in the checkout: HEAD names the branch, locked, no file out
    LockedFolderGone,  ///< killed in a checkout, its folder deleted later: the entry stays locked
  };
  void make_half_made(const std::string& id, HalfMade how);

  /// Puts a "git" first on PATH that runs the shell text `prelude`, then the
  /// real git with the arguments it got. git's own children (the checkout
  /// of a `worktree add` runs as `git reset --hard`) come through it too.
  void wrap_git(const std::string& prelude);

 private:
  ScopedCwd cwd_;
};

}  // namespace testing_support
