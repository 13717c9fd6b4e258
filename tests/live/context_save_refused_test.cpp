// A context save whose file is written but whose commit the store refuses
// (the disk filled, the device failed, a folder it may not write), met by
// the built kiv under the call tracer: from the moment the context file is
// in place every file git or kiv would make in the store's seed folder is
// refused with the case's error. git's own words seldom name the file or the
// cause; the command says "not committed", names the store's folder and
// the cause in one line, and fails. Once the store takes writes again the
// same save commits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>

#include "support/child_process.h"
#include "support/git_fixture.h"
#include "support/syscall_trace.h"
#include "support/temp_home.h"
#include "support/tracing_required.h"

namespace fs = std::filesystem;
using testing_support::run_kiv;
using testing_support::SyscallEntry;
using testing_support::TraceAction;
using testing_support::TraceRequest;
using testing_support::TraceResult;

namespace {

struct RefusedStoreCase {
  const char* name;
  int error;
};

void PrintTo(const RefusedStoreCase& c, std::ostream* os) { *os << c.name; }

// The path a stopped call names, made whole against its folder: git works
// in the store with paths relative to where it runs as often as not.
std::string whole_path(pid_t pid, long dirfd, std::uint64_t address) {
  std::string path = testing_support::read_tracee_string(pid, address);
  if (path.empty() || path.front() == '/') return path;
  const std::string base = dirfd == AT_FDCWD
                               ? "/proc/" + std::to_string(pid) + "/cwd"
                               : "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(dirfd);
  std::error_code ec;
  const fs::path folder = fs::read_symlink(base, ec);
  return ec ? path : (folder / path).string();
}

// The path a call would create or move a name to, when it is one.
std::optional<std::string> made_path(const SyscallEntry& e) {
  const auto& a = e.args;
  switch (e.nr) {
    case SYS_open:
      if ((a[1] & O_CREAT) == 0) return std::nullopt;
      return whole_path(e.pid, AT_FDCWD, a[0]);
    case SYS_openat:
      if ((a[2] & O_CREAT) == 0) return std::nullopt;
      return whole_path(e.pid, static_cast<int>(a[0]), a[1]);
    case SYS_creat:
    case SYS_mkdir:
      return whole_path(e.pid, AT_FDCWD, a[0]);
    case SYS_mkdirat:
      return whole_path(e.pid, static_cast<int>(a[0]), a[1]);
    case SYS_rename:
    case SYS_link:
      return whole_path(e.pid, AT_FDCWD, a[1]);
    case SYS_renameat:
    case SYS_renameat2:
    case SYS_linkat:
      return whole_path(e.pid, static_cast<int>(a[2]), a[3]);
    default:
      return std::nullopt;
  }
}

class ContextSaveRefusedTest : public testing_support::TempHomeTest,
                               public ::testing::WithParamInterface<RefusedStoreCase> {
 protected:
  void SetUp() override { REQUIRE_TRACING(); }

  fs::path seed() const { return home() / "psyches" / "tracked" / "seed"; }
};

TEST_P(ContextSaveRefusedTest, SaysNotCommittedWithTheStoresFolderAndTheCause) {
  const auto& c = GetParam();
  const auto first = run_kiv({"live", "context-save", "alpha", "first", "words"});
  ASSERT_EQ(first.exit.code, 0) << first.err;
  ASSERT_TRUE(fs::is_directory(seed()));

  const std::string seed_prefix = fs::canonical(seed()).string() + "/";
  bool context_in_place = false;
  long refused = 0;
  TraceRequest request;
  request.argv = {
      testing_support::kiv_exe().string(), "live", "context-save", "alpha", "second", "words"};
  request.cwd = root();
  request.fail_errno = c.error;
  request.on_entry = [&](const SyscallEntry& e) {
    const auto path = made_path(e);
    if (!path) return TraceAction::Continue;
    if (!context_in_place) {
      // The context file's rename into place: the store fails from then on.
      context_in_place = (e.nr == SYS_rename || e.nr == SYS_renameat || e.nr == SYS_renameat2) &&
                         fs::path(*path).filename() == "live_context.md";
      return TraceAction::Continue;
    }
    if (path->rfind(seed_prefix, 0) != 0) return TraceAction::Continue;
    ++refused;
    return TraceAction::Fail;
  };
  const TraceResult run = testing_support::trace_program(request);
  ASSERT_TRUE(run.permitted) << run.refused;
  ASSERT_TRUE(context_in_place) << run.err;
  ASSERT_GT(refused, 0) << "the store was never written to:\n" << run.err;

  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(run.out, "");
  const std::string said = run.err;
  EXPECT_NE(said.find("not committed"), std::string::npos) << said;
  // One line with the folder and the cause, whatever git said beside it.
  const std::string cause = std::strerror(c.error);
  bool named = false;
  std::istringstream lines(said);
  for (std::string line; std::getline(lines, line);) {
    named =
        named || (line.find("the store takes no write: " + seed().string()) != std::string::npos &&
                  line.find(cause) != std::string::npos);
  }
  EXPECT_TRUE(named) << said;

  // The store takes writes again: the same save commits.
  const auto again = run_kiv({"live", "context-save", "alpha", "second", "words"});
  EXPECT_EQ(again.exit.code, 0) << again.err;
  EXPECT_EQ(again.out, "context saved for alpha\n");
  const auto head = testing_support::git_run(home() / "psyches" / "tracked" / "agents" / "alpha",
                                             {"show", "HEAD:live_context.md"});
  EXPECT_NE(head.out.find("second words"), std::string::npos) << head.out << head.err;
}

INSTANTIATE_TEST_SUITE_P(Refusals, ContextSaveRefusedTest,
                         ::testing::Values(RefusedStoreCase{"DiskFull", ENOSPC},
                                           RefusedStoreCase{"IoError", EIO},
                                           RefusedStoreCase{"FolderNotWritable", EACCES}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
