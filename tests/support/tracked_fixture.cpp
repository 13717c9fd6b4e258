/*
 * Gives each test its own folders and a cleared git environment, then reads the store's worktrees
 * back or damages them on purpose. Paths come from root(), and changes to the environment go
 * through env_. record_git_runs and wrap_git both set PATH, so the later call decides which git is
 * found.
 */
#include "support/tracked_fixture.h"

#include <algorithm>
#include <sstream>

namespace testing_support {

namespace fs = std::filesystem;

namespace {
// Called from the initializer list, because the folder must exist before cwd_ is built on it.
fs::path prepared_cwd(const fs::path& dir) {
  fs::create_directories(dir);
  return dir;
}
}  // namespace

TrackedTest::TrackedTest() : cwd_(prepared_cwd(root() / "cwd")) {
  fs::create_directories(root() / "user");
  for (const char* v : {"GIT_DIR", "GIT_INDEX_FILE", "GIT_WORK_TREE", "GIT_AUTHOR_NAME",
                        "GIT_AUTHOR_EMAIL", "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL",
                        "GIT_CONFIG_GLOBAL", "GIT_CONFIG_NOSYSTEM", "COMPUTERNAME"}) {
    env_.unset(v);
  }
  // What git answers, not how fast, is under test here.
  env_.set("KIV_TEST_GIT_LIMIT_SCALE", "20");
}

std::vector<std::string> TrackedTest::subjects(const std::string& ref) const {
  std::istringstream lines(in_seed({"log", "--format=%s", ref}));
  std::vector<std::string> out;
  for (std::string line; std::getline(lines, line);) out.push_back(line);
  return out;
}

std::vector<std::string> TrackedTest::worktree_entries() const {
  std::vector<std::string> names;
  std::error_code ec;
  // With ec, a missing folder gives an empty list instead of an exception.
  for (const auto& e : fs::directory_iterator(seed() / "worktrees", ec)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

void TrackedTest::record_git_runs() {
  const fs::path bin = root() / "fake-bin";
  fs::create_directories(bin);
  fs::create_symlink(fakes_dir() / "child_probe", bin / "git");
  // PATH holds this folder alone, so no other program is found by name.
  env_.set("PATH", bin.string());
  env_.set("PROBE_RECORD", (root() / "git-runs").string());
}

std::string TrackedTest::recorded_git_runs() const { return read_file(root() / "git-runs"); }

fs::path TrackedTest::admin_of(const std::string& id) const {
  std::string link = read_file(agent(id) / ".git");
  while (!link.empty() && (link.back() == '\n' || link.back() == '\r')) link.pop_back();
  EXPECT_EQ(link.rfind("gitdir: ", 0), 0u) << link;
  // The prefix is 8 characters: "gitdir: /a/b" gives "/a/b", and a bare prefix or less gives an
  // empty path.
  return link.size() > 8 ? fs::path(link.substr(8)) : fs::path();
}

void TrackedTest::make_half_made(const std::string& id, HalfMade how) {
  // Read first, since the .git link goes with the agent folder below.
  const fs::path admin = admin_of(id);
  ASSERT_TRUE(fs::is_directory(admin)) << admin;
  write_file(admin / "locked", "initializing");
  if (how == HalfMade::LockedFolderGone) {
    fs::remove_all(agent(id));
    return;
  }
  if (how == HalfMade::HeadOfZeros) write_file(admin / "HEAD", std::string(40, '0') + "\n");
  fs::remove(admin / "index");
  for (const auto& e : fs::directory_iterator(agent(id))) {
    // .git stays, so the folder still names its entry.
    if (e.path().filename() != ".git") fs::remove_all(e.path());
  }
}

void TrackedTest::wrap_git(const std::string& prelude) {
  env_.set("PATH", git_wrapper_path(root() / "git-wrapper", prelude));
}

}  // namespace testing_support
