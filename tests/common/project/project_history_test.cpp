#include "common/project/project_history.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>

#include "common/home/kivery.h"
#include "common/platform/spawn.h"
#include "support/forked_child.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using namespace common::kivery;
using testing_support::fakes_dir;
using testing_support::read_file;
using testing_support::TempHomeTest;
using testing_support::write_file;

namespace {

class ProjectHistoryTest : public TempHomeTest {
 protected:
  void write_record(const std::string& text) { write_file(info_file("alpha"), text); }
  std::string record() { return read_file(info_file("alpha")); }
};

TEST_F(ProjectHistoryTest, MergeAppendsNewNamesAndKeepsTheRestOfTheRecord) {
  const struct {
    const char* before;
    std::vector<std::string> names;
    const char* after;
  } cases[] = {
      // A record without a history: the key goes last; unknown keys survive.
      {R"({"agent_id":"alpha","pid":12,"custom":{"b":1,"a":[1,2]}})",
       {"foo"},
       R"({"agent_id":"alpha","pid":12,"custom":{"b":1,"a":[1,2]},"project_history":["foo"]})"},
      // A key that is there keeps its place; a name given twice goes in once.
      {R"({"project_history":["a"],"z":1})",
       {"b", "b", "a"},
       R"({"project_history":["a","b"],"z":1})"},
      // Items that are not texts are kept and do not count as names.
      {R"({"project_history":[1,"a",null]})",
       {"a", "1"},
       R"({"project_history":[1,"a",null,"1"]})"},
      // A history that is not an array starts over, in the same place.
      {R"({"project_history":"oops","pid":"BUSY"})",
       {"x"},
       R"({"project_history":["x"],"pid":"BUSY"})"},
      // Spacing of the old text goes; the record comes back compact.
      {"{ \"pid\" : 7,\n  \"name\": \"\xc3\xa9\" }",
       {"n"},
       "{\"pid\":7,\"name\":\"\xc3\xa9\",\"project_history\":[\"n\"]}"},
  };
  for (const auto& c : cases) {
    write_record(c.before);
    append_project_history("alpha", c.names);
    EXPECT_EQ(record(), c.after) << c.before;
  }
  struct stat st {};
  ASSERT_EQ(::stat(info_file("alpha").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ProjectHistoryTest, MergesKeepFirstAddedOrder) {
  write_record(R"({"agent_id":"alpha"})");
  append_project_history("alpha", {"foo", "bar"});
  append_project_history("alpha", {"bar", "baz"});
  EXPECT_EQ(record(), R"({"agent_id":"alpha","project_history":["foo","bar","baz"]})");
}

TEST_F(ProjectHistoryTest, MergeThatAddsNothingLeavesTheFileAlone) {
  const std::string spaced = "{ \"agent_id\": \"alpha\",\n  \"project_history\": [\"foo\"] }\n";
  const struct {
    const char* text;
    std::vector<std::string> names;
  } cases[] = {
      {spaced.c_str(), {"foo"}},      // nothing new
      {spaced.c_str(), {}},           // no names at all
      {"{\"agent_id\":", {"foo"}},    // malformed
      {"[\"foo\"]", {"foo", "bar"}},  // not an object
      {"{\"a\":\"\xff\"}", {"bar"}},  // invalid UTF-8
  };
  for (const auto& c : cases) {
    write_record(c.text);
    append_project_history("alpha", c.names);
    EXPECT_EQ(record(), c.text);
  }
  append_project_history("nobody", {"foo"});
  EXPECT_FALSE(fs::exists(info_file("nobody")));
}

TEST_F(ProjectHistoryTest, Questions) {
  write_record(R"({"agent_id":"alpha"})");
  EXPECT_FALSE(perch_has_repo_history("alpha", "repo_a"));
  append_project_history("alpha", {"repo_a", "repo_b"});

  EXPECT_TRUE(perch_has_repo_history("alpha", "repo_a"));
  EXPECT_FALSE(perch_has_repo_history("alpha", "Repo_a"));  // case counts
  EXPECT_FALSE(perch_has_repo_history("alpha", "other"));
  EXPECT_FALSE(perch_has_repo_history("nobody", "repo_a"));

  EXPECT_TRUE(perch_has_any_repo_history("alpha", {"miss", "repo_b"}));
  EXPECT_FALSE(perch_has_any_repo_history("alpha", {"miss", "also_miss"}));
  EXPECT_FALSE(perch_has_any_repo_history("alpha", {}));

  write_record(R"({"project_history":[1,{"repo_a":true}]})");
  EXPECT_FALSE(perch_has_repo_history("alpha", "repo_a"));
  write_record(R"({"project_history":"repo_a"})");
  EXPECT_FALSE(perch_has_repo_history("alpha", "repo_a"));
  write_record("not json");
  EXPECT_FALSE(perch_has_repo_history("alpha", "repo_a"));
}

TEST(ParseRemoteBasename, Forms) {
  const struct {
    const char* url;
    std::optional<std::string> name;
  } cases[] = {
      {"git@github.com:org/repo.git", "repo"},
      {"git@github.com:repo.git", "repo"},
      {"https://github.com/org/repo", "repo"},
      {"https://github.com/org/repo.git", "repo"},
      {"/srv/git/repo.git.git", "repo.git"},
      {"/srv/git/repo.GIT", "repo.GIT"},
      {"plain", "plain"},
      {"", std::nullopt},
      {"https://github.com/org/", std::nullopt},
      {"https://github.com/org/.git", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_remote_basename(c.url), c.name) << c.url;
}

/// Restores the working directory on every path out of a test.
struct CwdGuard {
  fs::path saved = fs::current_path();
  ~CwdGuard() {
    std::error_code ec;
    fs::current_path(saved, ec);
  }
};

class RepoNamesTest : public TempHomeTest {
 protected:
  RepoNamesTest() {
    // Keep the user's and the system's git configuration out of the tests.
    env_.set("GIT_CONFIG_GLOBAL", "/dev/null");
    env_.set("GIT_CONFIG_NOSYSTEM", "1");
    for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_CEILING_DIRECTORIES"}) {
      env_.unset(name);
    }
    // What git answers, not how fast, is under test.
    env_.set("KIV_TEST_GIT_LIMIT_SCALE", "20");
  }

  void git(const std::vector<std::string>& args) {
    auto r = common::spawn::spawn_capture_no_inherit("git", args, {});
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(r->exit_code, 0) << r->err;
  }

  /// A new repository root()/work/<name>, with `origin` when given.
  fs::path make_repo(const std::string& name, const std::string& origin) {
    const fs::path dir = root() / "work" / name;
    fs::create_directories(dir / "sub" / "deeper");
    git({"init", "-q", dir.string()});
    if (!origin.empty()) git({"-C", dir.string(), "remote", "add", "origin", origin});
    return dir;
  }

  /// A directory holding a stand-in "git" that records how it was run.
  fs::path fake_git_dir() {
    const fs::path bin = root() / "fakebin";
    fs::create_directories(bin);
    fs::create_symlink(fakes_dir() / "child_probe", bin / "git");
    return bin;
  }

  CwdGuard cwd_;
};

TEST_F(RepoNamesTest, RepositoryWhoseOriginHasItsName) {
  const fs::path repo = make_repo("samename", "git@github.com:org/samename.git");
  fs::current_path(repo / "sub" / "deeper");
  EXPECT_EQ(derive_current_repo_names(), std::vector<std::string>{"samename"});
}

TEST_F(RepoNamesTest, RepositoryWhoseOriginHasAnotherName) {
  const fs::path repo = make_repo("localname", "https://example.com/org/upstream.git");
  fs::current_path(repo / "sub");
  EXPECT_EQ(derive_current_repo_names(), (std::vector<std::string>{"localname", "upstream"}));
  EXPECT_EQ(git_remote_basename(repo), "upstream");
  EXPECT_EQ(git_root_basename(repo / "sub" / "deeper"), "localname");
}

// A GIT_DIR or GIT_WORK_TREE a hook left in the environment would have git
// answer for another repository: the question is about the one at `dir`.
TEST_F(RepoNamesTest, GitVariablesOfTheCallerDoNotMoveTheQuestion) {
  const fs::path repo = make_repo("mine", "https://example.com/org/mine.git");
  const fs::path other = make_repo("theirs", "https://example.com/org/theirs.git");
  env_.set("GIT_DIR", (other / ".git").string());
  env_.set("GIT_WORK_TREE", other.string());
  EXPECT_EQ(git_remote_basename(repo), "mine");
  fs::current_path(repo / "sub");
  EXPECT_EQ(derive_current_repo_names(), std::vector<std::string>{"mine"});
}

TEST_F(RepoNamesTest, RepositoryWithoutOrigin) {
  const fs::path repo = make_repo("lonely", "");
  fs::current_path(repo);
  EXPECT_EQ(git_remote_basename(repo), std::nullopt);
  EXPECT_EQ(derive_current_repo_names(), std::vector<std::string>{"lonely"});
}

TEST_F(RepoNamesTest, LinkedWorktreeMarkerFileCounts) {
  const fs::path wt = root() / "linked-wt";
  write_file(wt / ".git", "gitdir: /elsewhere/.git/worktrees/linked-wt\n");
  fs::create_directories(wt / "src");
  EXPECT_EQ(git_root_basename(wt / "src"), "linked-wt");
}

TEST_F(RepoNamesTest, OutsideAnyRepositoryGitIsNotRun) {
  const fs::path plain = root() / "plainname";
  fs::create_directories(plain);
  ASSERT_EQ(git_root_basename(plain), std::nullopt) << "the temporary directory is in a repository";
  env_.set("PATH", fake_git_dir().string());
  env_.set("PROBE_RECORD", (root() / "git-calls").string());
  fs::current_path(plain);

  EXPECT_EQ(derive_current_repo_names(), std::vector<std::string>{"plainname"});
  EXPECT_FALSE(fs::exists(root() / "git-calls"));

  fs::current_path("/");
  EXPECT_EQ(derive_current_repo_names(), std::vector<std::string>{});
}

// A FIFO where git looks for a repository in a folder above the project
// (another user's `.git/HEAD` under a shared folder) would hold git, and
// the poll that asked, forever: the question ends at its bound instead.
TEST_F(RepoNamesTest, AFifoAboveTheProjectEndsTheQuestionAtItsBound) {
  const fs::path above = root() / "shared";
  fs::create_directories(above / ".git" / "objects");
  fs::create_directories(above / ".git" / "refs");
  ASSERT_EQ(::mkfifo((above / ".git" / "HEAD").c_str(), 0666), 0);
  const fs::path project = above / "project";
  fs::create_directories(project);
  testing_support::ForkedChild asking(
      [&] { return git_remote_basename(project).has_value() ? 1 : 0; });
  EXPECT_EQ(asking.wait_for(std::chrono::seconds(120)), std::optional<int>(0));
}

TEST_F(RepoNamesTest, RemoteNameFromWhatGitPrints) {
  env_.set("PATH", fake_git_dir().string());
  env_.set("PROBE_RECORD", (root() / "git-calls").string());
  const fs::path dir = root() / "some dir";

  env_.set("PROBE_STDOUT", " \tgit@host:org/name.git \r\n");
  EXPECT_EQ(git_remote_basename(dir), "name");
  EXPECT_EQ(read_file(root() / "git-calls"),
            nlohmann::json::array({"git", "-C", dir.string(), "-c", "log.showSignature=false", "-c",
                                   "i18n.logOutputEncoding=UTF-8", "remote", "get-url", "origin"})
                    .dump() +
                "\n");

  env_.set("PROBE_STDOUT", "git@host:org/\xff.git\n");
  EXPECT_EQ(git_remote_basename(dir), std::nullopt);
  env_.set("PROBE_STDOUT", "git@host:org/name.git\n");
  env_.set("PROBE_EXIT", "1");
  EXPECT_EQ(git_remote_basename(dir), std::nullopt);

  env_.set("PATH", (root() / "no-git-here").string());
  EXPECT_EQ(git_remote_basename(dir), std::nullopt);
}

}  // namespace
