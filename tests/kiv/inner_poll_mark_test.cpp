// A psyche wrapper's inner poll whose mark of a spooled row fails after it
// saved the row for the wrapper, met by the built kiv under the call
// tracer: the write-ahead log of the spool refuses the mark's write once
// or from then on, and the wrapper's file of taken inputs can or cannot be
// rewritten. Left saved and unmarked, the row would run twice without any
// kill: once from the wrapper's file, once more when the next poll takes
// it from the spool. So the message ends in exactly one of the two places,
// or the poll says it will run once more and fails. The same holds for a
// frame whose sender gave up waiting and stored a copy of it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>

#include "common/kivery.h"
#include "common/messaging/spool.h"
#include "common/types.h"
#include "common/wrapper/taken_inputs.h"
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

constexpr const char* kPsyche = "x-psyche";

struct MarkFault {
  const char* name;
  int error;
  bool lasting;         // every later write of the spool's log fails too
  bool file_refused;    // and every change of the wrapper's file
  bool runs_once_more;  // the poll can only say so
};

void PrintTo(const MarkFault& c, std::ostream* os) { *os << c.name; }

// Whether descriptor `fd` of `pid` is the spool's write-ahead log.
bool is_spool_log(pid_t pid, std::uint64_t fd) {
  std::error_code ec;
  const auto target =
      fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec);
  return !ec && target.filename() == "spool.db-wal";
}

// The names a call changes, when it is one that makes, moves or removes one.
bool changes_wrapper_file(const SyscallEntry& e) {
  const auto named = [&](std::uint64_t address) {
    return testing_support::read_tracee_string(e.pid, address).find("taken-inputs.json") !=
           std::string::npos;
  };
  switch (e.nr) {
    case SYS_openat:
      return (e.args[2] & (O_CREAT | O_TRUNC)) != 0 && named(e.args[1]);
    case SYS_unlink:
      return named(e.args[0]);
    case SYS_unlinkat:
      return named(e.args[1]);
    case SYS_rename:
      return named(e.args[0]) || named(e.args[1]);
    case SYS_renameat:
    case SYS_renameat2:
      return named(e.args[1]) || named(e.args[3]);
    default:
      return false;
  }
}

// The rename that puts the poll's append of the wrapper's file in place:
// from there on the delivery is the wrapper's.
bool is_append_rename(const SyscallEntry& e) {
  return (e.nr == SYS_rename || e.nr == SYS_renameat || e.nr == SYS_renameat2) &&
         testing_support::read_tracee_string(e.pid, e.nr == SYS_rename ? e.args[1] : e.args[3])
                 .find("taken-inputs.json") != std::string::npos;
}

class InnerPollMarkBase : public testing_support::TempHomeTest {
 protected:
  void SetUp() override {
    REQUIRE_TRACING();
    env_.set("KIV_UNDER_WRAPPER", "1");
    for (const char* name : {"KIV_SESSION_ID", "KIV_TEST_HANDOFF_EXE", "KIV_HANDOFF_CHILD"}) {
      env_.unset(name);
    }
    testing_support::make_perch({.id = kPsyche, .state = common::types::PerchState::Psyche});
  }

  static TraceRequest inner_poll() {
    TraceRequest request;
    request.argv = {testing_support::kiv_exe().string(),
                    "poll",
                    kPsyche,
                    "listen",
                    "--psyche",
                    "--once",
                    "--timeout",
                    "200",
                    "--pulse-interval",
                    "600"};
    return request;
  }

  static std::size_t saved() {
    const auto inputs = common::taken_inputs::load(kPsyche);
    EXPECT_TRUE(inputs.has_value());
    if (!inputs) return 0;
    std::size_t n = 0;
    for (const auto& input : *inputs) n += input.find("keep me once") != std::string::npos;
    return n;
  }

  static std::int64_t waiting() {
    const auto n = common::spool::pending_count(kPsyche, common::kivery::kivery_dir());
    EXPECT_TRUE(n.ok()) << n.error();
    return n.ok() ? *n : -1;
  }
};

class InnerPollMarkTest : public InnerPollMarkBase,
                          public ::testing::WithParamInterface<MarkFault> {
 protected:
  void SetUp() override {
    InnerPollMarkBase::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(
        common::spool::spool_message(kPsyche, "gina", "keep me once", common::kivery::kivery_dir())
            .ok());
  }
};

TEST_P(InnerPollMarkTest, TheMessageStandsInOnePlaceOrThePollSaysItRunsOnceMore) {
  const auto& c = GetParam();
  bool saved_once = false;
  long refused = 0;
  TraceRequest request = inner_poll();
  request.fail_errno = c.error;
  request.on_entry = [&](const SyscallEntry& e) {
    if (!saved_once) {
      saved_once = is_append_rename(e);
      return TraceAction::Continue;
    }
    const bool log_write =
        (e.nr == SYS_pwrite64 || e.nr == SYS_write) && is_spool_log(e.pid, e.args[0]);
    if (log_write && (refused == 0 || c.lasting)) {
      ++refused;
      return TraceAction::Fail;
    }
    if (c.file_refused && changes_wrapper_file(e)) return TraceAction::Fail;
    return TraceAction::Continue;
  };
  const TraceResult run = testing_support::trace_program(request);
  ASSERT_TRUE(run.permitted) << run.refused;
  ASSERT_TRUE(saved_once) << run.err;
  ASSERT_GT(refused, 0) << "the mark never wrote the spool's log:\n" << run.err;

  if (!c.lasting) {
    // Tried again a moment later: marked, printed, handed over once.
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("keep me once"), std::string::npos) << run.out;
    EXPECT_EQ(saved(), 1u);
    EXPECT_EQ(waiting(), 0);
    return;
  }
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(run.out, "") << "printed a row it could not mark";
  const std::string spool_path =
      (common::kivery::perch_dir(kPsyche) / common::spool::SPOOL_FILE).string();
  EXPECT_NE(run.err.find(spool_path), std::string::npos) << run.err;
  if (c.runs_once_more) {
    // Both places, and said: the wrapper's file could not be rewritten.
    EXPECT_NE(run.err.find("will be run once more"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("taken-inputs.json"), std::string::npos) << run.err;
    EXPECT_EQ(saved(), 1u);
    return;
  }
  EXPECT_NE(run.err.find("left in the spool"), std::string::npos) << run.err;
  EXPECT_EQ(saved(), 0u);
  EXPECT_EQ(waiting(), 1);

  // The disk lets the next inner poll take it: handed over once in all.
  const TraceResult next = testing_support::trace_program(inner_poll());
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(saved(), 1u);
  EXPECT_EQ(waiting(), 0);
}

INSTANTIATE_TEST_SUITE_P(Faults, InnerPollMarkTest,
                         ::testing::Values(MarkFault{"OnceDiskFull", ENOSPC, false, false, false},
                                           MarkFault{"OnceIoError", EIO, false, false, false},
                                           MarkFault{"LastingDiskFull", ENOSPC, true, false, false},
                                           MarkFault{"LastingIoError", EIO, true, false, false},
                                           MarkFault{"LastingIoErrorAndTheFileRefused", EIO, true,
                                                     true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The same inner poll taking a frame whose sender gave up waiting and
// stored a copy held for it (the poll is held in the tracer, once it saved
// the frame, until the sender has ended): the mark of that copy meets a
// write-ahead log that refuses it once or from then on. Left in the
// wrapper's file and in the spool, the message would run twice without any
// kill; a mark that fails only once is tried again.
struct CopyMarkFault {
  const char* name;
  int error;
  bool lasting;
  bool file_refused;
};

void PrintTo(const CopyMarkFault& c, std::ostream* os) { *os << c.name; }

class InnerPollCopyMarkTest : public InnerPollMarkBase,
                              public ::testing::WithParamInterface<CopyMarkFault> {};

TEST_P(InnerPollCopyMarkTest, TheSendersCopyStandsInOnePlaceOrThePollSaysItRunsOnceMore) {
  const auto& c = GetParam();
  std::unique_ptr<testing_support::ChildProcess> sender;
  bool saved_once = false;
  bool sender_done = false;
  long refused = 0;
  TraceRequest request = inner_poll();
  request.fail_errno = c.error;
  request.on_entry = [&](const SyscallEntry& e) {
    // The listener waits: the sender connects to it.
    if (!sender && (e.nr == SYS_poll || e.nr == SYS_ppoll)) {
      // Its body comes from a pipe of its own: this test writes a child's
      // input only while it waits for it, and the tracer must go on.
      testing_support::ChildSpec send;
      send.program = "/bin/sh";
      send.args = {"-c", "printf 'keep me once' | \"$0\" send x-psyche gina",
                   testing_support::kiv_exe().string()};
      send.unset_env = {"KIV_UNDER_WRAPPER"};
      sender = std::make_unique<testing_support::ChildProcess>(send);
      return TraceAction::Continue;
    }
    if (!saved_once) {
      saved_once = is_append_rename(e);
      if (saved_once && sender) {
        // Held here, the poll takes nothing: the sender gives up, stores
        // its copy held for this poll, and cuts the connection.
        const auto ended = sender->finish();
        sender_done = ended && ended->exited && ended->code == 0;
      }
      return TraceAction::Continue;
    }
    const bool log_write =
        (e.nr == SYS_pwrite64 || e.nr == SYS_write) && is_spool_log(e.pid, e.args[0]);
    if (log_write && (refused == 0 || c.lasting)) {
      ++refused;
      return TraceAction::Fail;
    }
    if (c.file_refused && changes_wrapper_file(e)) return TraceAction::Fail;
    return TraceAction::Continue;
  };
  const TraceResult run = testing_support::trace_program(request);
  ASSERT_TRUE(run.permitted) << run.refused;
  ASSERT_TRUE(saved_once) << run.err;
  ASSERT_TRUE(sender_done) << "the sender did not store its copy and end:\n"
                           << (sender ? sender->err() : std::string("never started"));
  ASSERT_GT(refused, 0) << "the mark never wrote the spool's log:\n" << run.err;

  if (!c.lasting) {
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("keep me once"), std::string::npos) << run.out;
    EXPECT_EQ(saved(), 1u);
    EXPECT_EQ(waiting(), 0);
    return;
  }
  EXPECT_EQ(run.status, 1) << run.err;
  const std::string spool_path =
      (common::kivery::perch_dir(kPsyche) / common::spool::SPOOL_FILE).string();
  EXPECT_NE(run.err.find(spool_path), std::string::npos) << run.err;
  if (c.file_refused) {
    EXPECT_NE(run.err.find("will be run once more"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("taken-inputs.json"), std::string::npos) << run.err;
    EXPECT_EQ(saved(), 1u);
    return;
  }
  EXPECT_EQ(run.out, "") << "printed a frame it took back";
  EXPECT_NE(run.err.find("left in the spool"), std::string::npos) << run.err;
  EXPECT_EQ(saved(), 0u);
  EXPECT_EQ(waiting(), 1);

  // The copy's hold ended with the poll: the next inner poll takes it, and
  // it is handed over once in all.
  const TraceResult next = testing_support::trace_program(inner_poll());
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(saved(), 1u);
  EXPECT_EQ(waiting(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, InnerPollCopyMarkTest,
    ::testing::Values(CopyMarkFault{"OnceDiskFull", ENOSPC, false, false},
                      CopyMarkFault{"LastingDiskFull", ENOSPC, true, false},
                      CopyMarkFault{"LastingIoErrorAndTheFileRefused", EIO, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
