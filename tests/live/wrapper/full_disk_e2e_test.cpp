// The real psyche wrapper on a full file system: the psyche's perch is a
// small tmpfs that fills up between two inputs. The input whose record
// cannot be written is held, unrun; the wrapper stays up and says so in its
// log and in `live list-psyches`; once space comes back the input runs
// once. The test mounts the tmpfs itself: where mounting is refused it
// skips (and fails under CI=true). Every wrapper and stand-in still
// running at the end is killed.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "common/home/kivery.h"
#include "common/platform/process.h"
#include "common/wrapper_shared/psyche_hold.h"
#include "common/wrapper_shared/taken_inputs.h"
#include "kiv/event_envelope.h"
#include "live/wrapper/input_files.h"
#include "live/wrapper_finder.h"
#include "support/child_process.h"
#include "support/fake_claude.h"
#include "support/real_wrapper.h"
#include "support/tmpfs_mount.h"
#include "support/tracing_required.h"

namespace fs = std::filesystem;
using testing_support::eventually;
using testing_support::FakeClaude;
using testing_support::read_file;
using testing_support::run_kiv;
using testing_support::write_file;

namespace {

class FullDiskTest : public testing_support::RealWrapperTest {
 protected:
  std::string wrapper_log() {
    return read_file(common::kivery::nuq_home() / "logs" / "x" / "wrapper.log");
  }
  // Starts the psyche of 'x' and communes FIRST-INPUT; returns once its
  // turn (the stand-in's second call) waits for a file at `release`. The
  // wrapper's pid in `wrapper`.
  void start_with_a_waiting_turn(const fs::path& release, std::uint32_t& wrapper) {
    fake_.queue(2, {{"wait_for", release.string()}, {"stdout", FakeClaude::json_result("Noted.")}});
    const auto started = run_kiv({"live", "start", "x", "--period", "3600"}, std::nullopt,
                                 {{"KIV_SESSION_ID", testing_support::SELF_SESSION}});
    ASSERT_EQ(started.exit.code, 0) << started.err;
    const auto pid = live::wrapper_finder::read_pid_file("x");
    ASSERT_TRUE(pid.has_value());
    wrapper = *pid;
    adopt_wrapper(wrapper);
    ASSERT_TRUE(call_done(1)) << wrapper_log();  // the fresh session
    const auto communed = run_kiv({"live", "commune", "x"}, std::string("FIRST-INPUT"));
    ASSERT_EQ(communed.exit.code, 0) << communed.err;
    ASSERT_TRUE(eventually([&] { return fake_.call_count() >= 2 && fake_.call(2).waiting; }))
        << wrapper_log();
  }
  int runs_given(const std::string& text) {
    int count = 0;
    for (int n = 1; n <= fake_.call_count(); ++n) {
      if (fake_.call(n).stdin_text.value_or("").find(text) != std::string::npos) ++count;
    }
    return count;
  }
};

// Fills the file system of `dir` (files "filler" and "filler-last"); true
// once not one more byte goes into a new file there.
bool fill(const fs::path& dir) {
  for (const char* name : {"filler", "filler-last"}) {
    std::ofstream filler(dir / name, std::ios::binary);
    const std::string block(name == std::string("filler") ? 4096 : 1, 'f');
    for (int i = 0; i < (1 << 20) && filler; ++i) filler.write(block.data(), block.size());
  }
  std::ofstream probe(dir / "probe", std::ios::binary);
  probe << 'p';
  probe.close();
  const bool full = probe.fail() || fs::file_size(dir / "probe") == 0;
  fs::remove(dir / "probe");
  return full;
}

TEST_F(FullDiskTest, AnInputWhoseRecordCannotBeWrittenIsHeldUntilSpaceComesBack) {
  const fs::path perch = common::kivery::perch_dir("x-psyche");
  testing_support::TmpfsMount mount(perch, "2m");
  if (!mount.ok()) {
    if (testing_support::under_ci()) FAIL() << "cannot mount a tmpfs under CI=true";
    GTEST_SKIP() << "cannot mount a tmpfs here";
  }
  const fs::path release = root() / "release";
  std::uint32_t wrapper = 0;
  // The first input's turn waits; meanwhile a second input waits in the
  // poll's file, and the disk fills up.
  ASSERT_NO_FATAL_FAILURE(start_with_a_waiting_turn(release, wrapper));
  // Larger than the record the first input frees when its turn is done.
  const std::string second =
      kiv::poll::format_event_line("x-psyche", "alice", "SECOND-INPUT " + std::string(12000, 's'));
  ASSERT_TRUE(common::taken_inputs::append("x-psyche", second).ok());
  ASSERT_TRUE(fill(perch));
  write_file(release, "");

  // The first turn went well; the second input cannot be recorded: held,
  // unrun, said once, and shown where the listings read it.
  const std::string held =
      "pending-turn.json could not be written: No space left on device (os error 28)";
  ASSERT_TRUE(eventually([&] { return wrapper_log().find("[HOLD] " + held) != std::string::npos; }))
      << wrapper_log();
  ASSERT_TRUE(eventually([&] { return common::psyche_hold::read_hold("x-psyche").has_value(); }));
  EXPECT_EQ(common::psyche_hold::read_hold("x-psyche"), "is holding an input: " + held);
  for (const char* listing : {"list-psyches", "list"}) {
    const auto listed = run_kiv({"live", listing});
    EXPECT_NE(listed.out.find("The psyche of 'x' is holding an input: " + held + "."),
              std::string::npos)
        << listing << ": " << listed.out;
  }
  EXPECT_EQ(runs_given("FIRST-INPUT"), 1);
  EXPECT_EQ(runs_given("SECOND-INPUT"), 0);
  EXPECT_TRUE(common::process::is_alive(wrapper));

  // Space comes back: the input runs once, and the hold is over.
  fs::remove(perch / "filler");
  fs::remove(perch / "filler-last");
  ASSERT_TRUE(eventually([&] { return runs_given("SECOND-INPUT") == 1; })) << wrapper_log();
  ASSERT_TRUE(eventually([&] {
    return !fs::exists(live::wrapper::pending_turn_path("x-psyche")) &&
           !common::psyche_hold::read_hold("x-psyche").has_value();
  })) << wrapper_log();
  const std::string log = wrapper_log();
  EXPECT_EQ(log.find("[HOLD] " + held), log.rfind("[HOLD] " + held)) << log;  // said once
  EXPECT_NE(log.find("[HOLD] went through after the hold"), std::string::npos) << log;
  EXPECT_EQ(runs_given("FIRST-INPUT"), 1);

  const auto stopped = run_kiv({"live", "stop", "x"});
  EXPECT_EQ(stopped.out.find("No psyche wrapper of 'x' was running"), std::string::npos)
      << stopped.out << stopped.err;
  EXPECT_EQ(runs_given("SECOND-INPUT"), 1);
}

// The home goes read-only while a turn runs, and the turn goes well: its
// record can be neither removed nor rewritten, so the wrapper holds. The
// hold file cannot be written either; `live list` sees the read-only file
// system for itself. A stop during that hold says truly what it left: the
// record reads as a turn under way, and the next start runs the input
// again (the README names this double).
TEST_F(FullDiskTest, AStopDuringAReadOnlyHoldSaysTheInputRunsAgain) {
  const fs::path perch = common::kivery::perch_dir("x-psyche");
  testing_support::TmpfsMount mount(perch, "2m");
  if (!mount.ok()) {
    if (testing_support::under_ci()) FAIL() << "cannot mount a tmpfs under CI=true";
    GTEST_SKIP() << "cannot mount a tmpfs here";
  }
  const fs::path release = root() / "release";
  std::uint32_t wrapper = 0;
  ASSERT_NO_FATAL_FAILURE(start_with_a_waiting_turn(release, wrapper));
  if (!mount.set_read_only(true)) {
    write_file(release, "");
    if (testing_support::under_ci()) FAIL() << "cannot remount the tmpfs read-only under CI=true";
    GTEST_SKIP() << "cannot remount the tmpfs read-only here";
  }
  write_file(release, "");

  const std::string held = "pending-turn.json could not be removed: Read-only file system";
  ASSERT_TRUE(eventually([&] { return wrapper_log().find("[HOLD] " + held) != std::string::npos; }))
      << wrapper_log();
  const auto listed = run_kiv({"live", "list"});
  EXPECT_NE(listed.out.find("The psyche of 'x' is held up: " + perch.string() +
                            ": Read-only file system (os error 30); it goes on once that file "
                            "system is writable."),
            std::string::npos)
      << listed.out << listed.err;

  (void)run_kiv({"live", "stop", "x"});
  ASSERT_TRUE(eventually([&] { return !common::process::is_alive(wrapper); })) << wrapper_log();
  const std::string log = wrapper_log();
  EXPECT_NE(log.find("the input is done with, but pending-turn.json could be neither removed nor "
                     "rewritten as settled: it reads as a turn under way, and the next start "
                     "runs the input again"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("the input's record settled"), std::string::npos) << log;
  EXPECT_EQ(runs_given("FIRST-INPUT"), 1);

  ASSERT_TRUE(mount.set_read_only(false));
  const auto again = run_kiv({"live", "start", "x", "--period", "3600"}, std::nullopt,
                             {{"KIV_SESSION_ID", testing_support::SELF_SESSION}});
  ASSERT_EQ(again.exit.code, 0) << again.err;
  if (const auto next = live::wrapper_finder::read_pid_file("x")) adopt_wrapper(*next);
  EXPECT_TRUE(eventually([&] { return runs_given("FIRST-INPUT") == 2; })) << wrapper_log();
  (void)run_kiv({"live", "stop", "x"});
}

}  // namespace
