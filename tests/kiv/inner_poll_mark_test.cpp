// A psyche wrapper's inner poll whose mark of a spooled row fails after it
// saved the row for the wrapper, met by the built kiv under the call
// tracer: the write-ahead log of the spool refuses the mark's write once
// or from then on, and the wrapper's file of taken inputs can or cannot be
// rewritten. Left saved and unmarked, the row would run twice without any
// kill: once from the wrapper's file, once more when the next poll takes
// it from the spool. So the message ends in exactly one of the two places:
// when the disk refuses both the mark and the way back, the poll holds it
// until the disk lets one through, and only a stop during that hold has it
// say the message will run once more, and fail. The same holds for a frame
// whose sender gave up waiting and stored a copy of it.
//
// A mark whose frames reached the log but whose commit's sync failed is
// not in the spool while the poll's own connection keeps the log's index
// in use, yet the first connection that opens the spool alone afterwards
// rebuilds the index and brings it back: the checks after the poll's end
// open the spool alone, so a message taken back from the wrapper's file
// while its mark could still come back is found lost.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>

#include "common/home/kivery.h"
#include "common/home/types.h"
#include "common/messaging/spool.h"
#include "common/wrapper_shared/taken_inputs.h"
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

// What the inner poll takes: a row from the spool, or a frame whose sender
// gives up waiting and stores a copy held for the poll.
enum class Road { Row, Copy };

// Which calls on the spool's log fail: its writes, or the sync of a commit
// (one that follows the writing of frames, not of the log's header alone).
enum class Refused { Writes, CommitSyncs };

// How the poll ends: the mark went through on a later try; the input was
// taken back from the wrapper's file and the message stands in the spool
// alone; or, the disk refusing both, the poll held it, and either the disk
// came back (the fault cleared once the poll said it holds) and the mark
// went through, or the poll was stopped during the hold and says the
// message runs once more, standing in both places.
enum class Outcome { Marked, LeftInSpool, HeldThenMarked, HeldThenStopped };

// Calls that fail for good.
constexpr long kLasting = -1;
// The mark's own tries: the first and one after each pause.
constexpr long kTheMarksTries = 3;

struct MarkFault {
  const char* name;
  Road road;
  Refused refused;
  int error;
  long times;         // how many such calls fail, or kLasting
  bool file_refused;  // and every change of the wrapper's file
  Outcome outcome;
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

// Whether the call writes the poll's standard error the line that says it
// holds the message.
bool says_it_holds(const SyscallEntry& e) {
  return e.nr == SYS_write && e.args[0] == 2 &&
         testing_support::read_tracee_string(e.pid, e.args[1]).find("is held until") !=
             std::string::npos;
}

// The rename that puts the poll's append of the wrapper's file in place:
// from there on the delivery is the wrapper's.
bool is_append_rename(const SyscallEntry& e) {
  return (e.nr == SYS_rename || e.nr == SYS_renameat || e.nr == SYS_renameat2) &&
         testing_support::read_tracee_string(e.pid, e.nr == SYS_rename ? e.args[1] : e.args[3])
                 .find("taken-inputs.json") != std::string::npos;
}

class InnerPollMarkTest : public testing_support::TempHomeTest,
                          public ::testing::WithParamInterface<MarkFault> {
 protected:
  void SetUp() override {
    REQUIRE_TRACING();
    env_.set("KIV_UNDER_WRAPPER", "1");
    for (const char* name : {"KIV_SESSION_ID", "KIV_TEST_HANDOFF_EXE", "KIV_HANDOFF_CHILD"}) {
      env_.unset(name);
    }
    testing_support::make_perch({.id = kPsyche, .state = common::types::PerchState::Psyche});
    if (GetParam().road == Road::Row) {
      ASSERT_TRUE(common::spool::spool_message(kPsyche, "gina", "keep me once",
                                               common::kivery::kivery_dir())
                      .ok());
    }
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

  // On the copy road: a sender connects once the listener waits, and is
  // let finish (giving up, storing its copy held for the poll, cutting the
  // connection) while the poll is held in the tracer right after it saved
  // the frame, so the poll takes nothing and must mark that copy.
  void start_sender_when_listening(const SyscallEntry& e) {
    if (GetParam().road != Road::Copy || sender_ || (e.nr != SYS_poll && e.nr != SYS_ppoll)) {
      return;
    }
    // Its body comes from a pipe of its own: this test writes a child's
    // input only while it waits for it, and the tracer must go on.
    testing_support::ChildSpec send;
    send.program = "/bin/sh";
    send.args = {"-c", "printf 'keep me once' | \"$0\" send x-psyche gina",
                 testing_support::kiv_exe().string()};
    send.unset_env = {"KIV_UNDER_WRAPPER"};
    sender_ = std::make_unique<testing_support::ChildProcess>(send);
  }

  void let_sender_store_its_copy() {
    if (!sender_) return;
    const auto ended = sender_->finish();
    sender_done_ = ended && ended->exited && ended->code == 0;
  }

  // Once the poll saved its input: refuses the calls the case names on the
  // spool's log, and, when it says so, every change of the wrapper's file.
  TraceAction refuse(const SyscallEntry& e) {
    const auto& c = GetParam();
    if (cleared_) return TraceAction::Continue;
    const bool fails_on = c.times == kLasting || refused_ < c.times;
    if ((e.nr == SYS_pwrite64 || e.nr == SYS_write) && is_spool_log(e.pid, e.args[0])) {
      // The log's header is written at its start; frames come after it.
      frames_unsynced_ = e.nr == SYS_write || e.args[3] != 0;
      if (c.refused == Refused::Writes && fails_on) {
        ++refused_;
        return TraceAction::Fail;
      }
    }
    if ((e.nr == SYS_fdatasync || e.nr == SYS_fsync) && is_spool_log(e.pid, e.args[0])) {
      const bool commit = frames_unsynced_;
      frames_unsynced_ = false;
      if (c.refused == Refused::CommitSyncs && commit && fails_on) {
        ++refused_;
        return TraceAction::Fail;
      }
    }
    if (c.file_refused && changes_wrapper_file(e)) return TraceAction::Fail;
    return TraceAction::Continue;
  }

  // Killed and reaped with the fixture if it has not ended.
  std::unique_ptr<testing_support::ChildProcess> sender_;
  bool sender_done_ = false;
  long refused_ = 0;
  bool frames_unsynced_ = false;
  // The poll said it holds the message; the disk is back from then on.
  bool held_ = false;
  bool cleared_ = false;
};

TEST_P(InnerPollMarkTest, TheMessageStandsInOnePlaceOrThePollSaysItRunsOnceMore) {
  const auto& c = GetParam();
  bool saved_once = false;
  TraceRequest request = inner_poll();
  request.fail_errno = c.error;
  request.on_entry = [&](const SyscallEntry& e) {
    start_sender_when_listening(e);
    if (saved_once && !held_ && says_it_holds(e)) {
      held_ = true;
      if (c.outcome == Outcome::HeldThenMarked) {
        cleared_ = true;
      } else {
        ::kill(e.pid, SIGTERM);  // the user stops the agent meanwhile
      }
    }
    if (!saved_once) {
      saved_once = is_append_rename(e);
      if (saved_once) let_sender_store_its_copy();
      return TraceAction::Continue;
    }
    return refuse(e);
  };
  const TraceResult run = testing_support::trace_program(request);
  ASSERT_TRUE(run.permitted) << run.refused;
  ASSERT_TRUE(saved_once) << run.err;
  if (c.road == Road::Copy) {
    ASSERT_TRUE(sender_done_) << "the sender did not store its copy and end:\n"
                              << (sender_ ? sender_->err() : std::string("never started"));
  }
  ASSERT_GT(refused_, 0) << "the mark never met the refused call:\n" << run.err;

  // Every check below opens the spool alone: a mark that can still come
  // back comes back here.
  const bool held = c.outcome == Outcome::HeldThenMarked || c.outcome == Outcome::HeldThenStopped;
  EXPECT_EQ(held_, held) << run.err;
  if (c.outcome == Outcome::Marked || c.outcome == Outcome::HeldThenMarked) {
    // Tried again a moment later, or once the disk came back: marked,
    // printed, handed over once.
    if (held) EXPECT_NE(run.err.find("went through"), std::string::npos) << run.err;
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("keep me once"), std::string::npos) << run.out;
    EXPECT_EQ(saved(), 1u);
    EXPECT_EQ(waiting(), 0);
    return;
  }
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(run.out, "") << "printed a message it could not mark";
  const std::string spool_path =
      (common::kivery::perch_dir(kPsyche) / common::spool::SPOOL_FILE).string();
  EXPECT_NE(run.err.find(spool_path), std::string::npos) << run.err;
  if (c.outcome == Outcome::HeldThenStopped) {
    // Both places, and said.
    EXPECT_NE(run.err.find("will be run once more"), std::string::npos) << run.err;
    if (c.file_refused) {
      EXPECT_NE(run.err.find("taken-inputs.json"), std::string::npos) << run.err;
    }
    EXPECT_EQ(saved(), 1u);
    EXPECT_EQ(waiting(), 1) << "lost from the spool";
    return;
  }
  EXPECT_NE(run.err.find("left in the spool"), std::string::npos) << run.err;
  EXPECT_EQ(saved(), 0u);
  ASSERT_EQ(waiting(), 1) << "taken back from the wrapper's file, and gone from the spool";

  // The disk lets the next inner poll take it (a copy's hold ended with
  // the poll): handed over once in all.
  const TraceResult next = testing_support::trace_program(inner_poll());
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(saved(), 1u);
  EXPECT_EQ(waiting(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, InnerPollMarkTest,
    ::testing::Values(
        MarkFault{"OnceDiskFull", Road::Row, Refused::Writes, ENOSPC, 1, false, Outcome::Marked},
        MarkFault{"OnceIoError", Road::Row, Refused::Writes, EIO, 1, false, Outcome::Marked},
        MarkFault{"LastingDiskFull", Road::Row, Refused::Writes, ENOSPC, kLasting, false,
                  Outcome::LeftInSpool},
        MarkFault{"LastingIoError", Road::Row, Refused::Writes, EIO, kLasting, false,
                  Outcome::LeftInSpool},
        MarkFault{"LastingIoErrorAndTheFileRefused", Road::Row, Refused::Writes, EIO, kLasting,
                  true, Outcome::HeldThenMarked},
        MarkFault{"LastingIoErrorAndTheFileRefusedThenAStop", Road::Row, Refused::Writes, EIO,
                  kLasting, true, Outcome::HeldThenStopped},
        MarkFault{"CopyOnceDiskFull", Road::Copy, Refused::Writes, ENOSPC, 1, false,
                  Outcome::Marked},
        MarkFault{"CopyLastingDiskFull", Road::Copy, Refused::Writes, ENOSPC, kLasting, false,
                  Outcome::LeftInSpool},
        MarkFault{"CopyLastingIoErrorAndTheFileRefused", Road::Copy, Refused::Writes, EIO, kLasting,
                  true, Outcome::HeldThenMarked},
        MarkFault{"CopyLastingIoErrorAndTheFileRefusedThenAStop", Road::Copy, Refused::Writes, EIO,
                  kLasting, true, Outcome::HeldThenStopped},
        // The mark's frames are in the log at each try, their sync fails:
        // settled, they can no longer come back, and the input goes back.
        MarkFault{"CopySyncFailsAtEachTry", Road::Copy, Refused::CommitSyncs, EIO, kTheMarksTries,
                  false, Outcome::LeftInSpool},
        // The settle's own sync fails too: held until it passes.
        MarkFault{"CopySyncFailsForGood", Road::Copy, Refused::CommitSyncs, EIO, kLasting, false,
                  Outcome::HeldThenMarked}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
