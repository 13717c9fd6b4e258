// What kiv says when the disk refuses it, met by the built kiv under the
// call tracer: a read, a write or a removal of one file is made to fail,
// once or from then on, with the error a full disk, a failing device or a
// read-only home gives. Each line must say what happened: "could not
// deliver" of a message that was not stored (the spool intact, nothing to
// move aside), the file and the system's cause with its number, a damaged
// file only when it is one, and a hook that can read but not claim says
// that. The README's example lines for a failing disk are lines kiv prints
// in these same situations, word for word.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/home/kivery.h"
#include "common/home/types.h"
#include "common/messaging/spool.h"
#include "common/platform/os_error.h"
#include "support/child_process.h"
#include "support/perch_fixture.h"
#include "support/syscall_trace.h"
#include "support/temp_home.h"
#include "support/tracing_required.h"

namespace fs = std::filesystem;
using testing_support::SyscallEntry;
using testing_support::TraceAction;
using testing_support::TraceRequest;
using testing_support::TraceResult;

namespace {

// The calls a case makes fail.
enum class Call { Write, Read, Remove };

struct WordsCase {
  const char* name;
  std::vector<std::string> args;  // after "kiv"
  std::string input;
  Call call;
  const char* file;  // the file's name in its folder
  int error;
  bool lasting;  // every such call from the first, or the first alone
  int status;
  const char* line;  // what the line on standard error holds, <file> for the file's path
  std::vector<const char*> never;  // words that must not appear
  bool stored = false;             // whether the message sent is in the spool afterwards
};

void PrintTo(const WordsCase& c, std::ostream* os) { *os << c.name; }

std::string target_of_fd(pid_t pid, std::uint64_t fd) {
  std::error_code ec;
  const auto target =
      fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec);
  return ec ? std::string() : target.string();
}

// The file the call at `e` acts on, when it is one of `call`.
std::optional<std::string> acted_on(const SyscallEntry& e, Call call) {
  switch (call) {
    case Call::Write:
      if (e.nr == SYS_write || e.nr == SYS_pwrite64) return target_of_fd(e.pid, e.args[0]);
      return std::nullopt;
    case Call::Read:
      if (e.nr == SYS_read || e.nr == SYS_pread64) return target_of_fd(e.pid, e.args[0]);
      return std::nullopt;
    case Call::Remove:
      if (e.nr == SYS_unlink) return testing_support::read_tracee_string(e.pid, e.args[0]);
      if (e.nr == SYS_unlinkat) return testing_support::read_tracee_string(e.pid, e.args[1]);
      return std::nullopt;
  }
  return std::nullopt;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The example lines of the README's section on a failing disk: each
// `kiv: ...` in backquotes, its line breaks read as spaces, the home
// written <home>.
std::vector<std::string> readme_examples() {
  std::ifstream in(fs::path(KIV_SOURCE_DIR) / "README.md");
  std::stringstream whole;
  whole << in.rdbuf();
  const std::string text = whole.str();
  const auto start = text.find("### When the disk fails");
  EXPECT_NE(start, std::string::npos);
  if (start == std::string::npos) return {};
  const auto end = text.find("\n## ", start);
  std::string section = text.substr(start, end - start);
  std::vector<std::string> examples;
  const std::regex quoted("`(kiv: [^`]*)`");
  for (std::sregex_iterator it(section.begin(), section.end(), quoted), done; it != done; ++it) {
    examples.push_back(std::regex_replace((*it)[1].str(), std::regex("\\s*\n\\s*"), " "));
  }
  return examples;
}

class FailureWordsTest : public testing_support::TempHomeTest,
                         public ::testing::WithParamInterface<WordsCase> {
 protected:
  void SetUp() override {
    REQUIRE_TRACING();
    env_.unset("KIV_SESSION_ID");
    testing_support::make_perch({.id = "alice", .session = "sess-words"});
    testing_support::make_perch(
        {.id = "x-psyche", .session = "sess-psyche", .state = common::types::PerchState::Psyche});
    // A spool with a message waiting: the hook has something to claim, and
    // the spool's log is written to.
    ASSERT_TRUE(common::spool::spool_message("alice", "bob", "waiting", kdir()).ok());
  }

  static fs::path kdir() { return common::kivery::kivery_dir(); }

  static std::vector<std::string> bodies() {
    auto rows = common::spool::peek_all("alice", kdir());
    EXPECT_TRUE(rows.ok()) << rows.error();
    std::vector<std::string> out;
    if (rows.ok()) {
      for (const auto& row : *rows) out.push_back(row.body);
    }
    return out;
  }
};

TEST_P(FailureWordsTest, SaysWhatHappenedWithTheFileAndTheCause) {
  const WordsCase& c = GetParam();
  std::optional<std::string> struck;
  TraceRequest request;
  request.argv = {testing_support::kiv_exe().string()};
  request.argv.insert(request.argv.end(), c.args.begin(), c.args.end());
  request.input = c.input;
  request.fail_errno = c.error;
  request.on_entry = [&](const SyscallEntry& e) {
    if (struck && !c.lasting) return TraceAction::Continue;
    const auto file = acted_on(e, c.call);
    if (!file || fs::path(*file).filename() != c.file) return TraceAction::Continue;
    if (!struck) struck = *file;
    return TraceAction::Fail;
  };
  const TraceResult run = testing_support::trace_program(request);
  ASSERT_TRUE(run.permitted) << run.refused;
  ASSERT_TRUE(struck.has_value()) << "no such call was made:\n" << run.err;

  EXPECT_EQ(run.status, c.status) << run.err;
  const auto said = lines_of(run.err);
  ASSERT_EQ(said.size(), 1u) << run.err;
  std::string expected = c.line;
  const std::string file_at = "<file>";
  if (const auto at = expected.find(file_at); at != std::string::npos) {
    expected.replace(at, file_at.size(), *struck);
  }
  EXPECT_NE(said.front().find(expected), std::string::npos) << said.front();
  EXPECT_NE(said.front().find(common::os_error::describe_errno(c.error)), std::string::npos)
      << said.front();
  for (const char* word : c.never) {
    EXPECT_EQ(said.front().find(word), std::string::npos) << word << " in: " << said.front();
  }
  // A message said not stored is nowhere; the spool reads as before.
  if (c.args.front() == "send") {
    const auto expect = c.stored ? std::vector<std::string>{"waiting", c.input}
                                 : std::vector<std::string>{"waiting"};
    EXPECT_EQ(bodies(), expect);
  }
}

// Words that belong to a damaged spool alone, or to a write whose fate is
// open.
const std::vector<const char*> kNotDamaged = {"malformed", "moves a broken spool aside",
                                              "could not tell", "readonly"};
// A failing device is no want of room: freeing space would not help.
const std::vector<const char*> kNotDamagedNorFull = {"malformed", "moves a broken spool aside",
                                                     "could not tell", "readonly", "free space"};

const WordsCase kCases[] = {
    {"SendWhoseFirstLogWriteFindsTheDiskFull",
     {"send", "alice", "bob"},
     "no room",
     Call::Write,
     "spool.db-wal",
     ENOSPC,
     false,
     1,
     "kiv: send: could not deliver the message to 'alice': <file>: ",
     kNotDamaged},
    {"SendOnAFullDisk",
     {"send", "alice", "bob"},
     "no room",
     Call::Write,
     "spool.db-wal",
     ENOSPC,
     true,
     1,
     "kiv: send: could not deliver the message to 'alice': <file>: ",
     kNotDamaged},
    {"SendWhoseLogWriteMeetsAnIoError",
     {"send", "alice", "bob"},
     "bad sector",
     Call::Write,
     "spool.db-wal",
     EIO,
     false,
     1,
     "kiv: send: could not deliver the message to 'alice': <file>: ",
     kNotDamagedNorFull},
    {"SendWhoseSpoolReadMeetsAnIoError",
     {"send", "alice", "bob"},
     "bad read",
     Call::Read,
     "spool.db",
     EIO,
     false,
     1,
     "kiv: send: could not deliver the message to 'alice': <file>: ",
     kNotDamagedNorFull},
    {"HookWhoseClaimFindsTheDiskFull",
     {"hook-check"},
     R"({"session_id":"sess-words","hook_event_name":"PreToolUse"})",
     Call::Write,
     "spool.db-wal",
     ENOSPC,
     true,
     1,
     "kiv: hook-check: cannot claim the messages waiting in the spool of 'alice': <file>: ",
     {"cannot read", "malformed"}},
    {"StopOnAReadOnlyHome",
     {"stop", "alice"},
     "",
     Call::Remove,
     "ready",
     EROFS,
     true,
     1,
     "kiv: stop: could not take perch 'alice' down: its ready file remains: <file>: ",
     {}},
    {"LiveStopOnAReadOnlyHome",
     {"live", "stop", "x"},
     "",
     Call::Remove,
     "ready",
     EROFS,
     true,
     1,
     "kiv: live stop: could not take perch 'x-psyche' down: its ready file remains: <file>: ",
     {}},
};

INSTANTIATE_TEST_SUITE_P(Faults, FailureWordsTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The README's example lines are what kiv prints: each is the line of one
// of the cases above, with the home written <home>.
class FailureWordsReadmeTest : public testing_support::TempHomeTest {};

TEST_F(FailureWordsReadmeTest, ExamplesAreWhatKivPrints) {
  REQUIRE_TRACING();
  const auto examples = readme_examples();
  ASSERT_FALSE(examples.empty()) << "the README's section gives no example line";
  testing_support::make_perch({.id = "alice", .session = "sess-words"});
  ASSERT_TRUE(
      common::spool::spool_message("alice", "bob", "waiting", common::kivery::kivery_dir()).ok());
  std::vector<std::string> printed;
  for (const WordsCase& c : kCases) {
    if (c.args.front() != "send") continue;
    TraceRequest request;
    request.argv = {testing_support::kiv_exe().string()};
    request.argv.insert(request.argv.end(), c.args.begin(), c.args.end());
    request.input = c.input;
    request.fail_errno = c.error;
    bool struck = false;
    request.on_entry = [&](const SyscallEntry& e) {
      if (struck && !c.lasting) return TraceAction::Continue;
      const auto file = acted_on(e, c.call);
      if (!file || fs::path(*file).filename() != c.file) return TraceAction::Continue;
      struck = true;
      return TraceAction::Fail;
    };
    const TraceResult run = testing_support::trace_program(request);
    ASSERT_TRUE(run.permitted) << run.refused;
    for (std::string line : lines_of(run.err)) {
      const std::string at = home().string();
      for (auto p = line.find(at); p != std::string::npos; p = line.find(at)) {
        line.replace(p, at.size(), "<home>");
      }
      printed.push_back(line);
    }
  }
  for (const auto& example : examples) {
    EXPECT_NE(std::find(printed.begin(), printed.end(), example), printed.end())
        << "README: " << example << "\nprinted:\n"
        << testing::PrintToString(printed);
  }
}

}  // namespace
