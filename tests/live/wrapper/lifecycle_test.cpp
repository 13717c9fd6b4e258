/*
 * Checks what a wrapper does around its main loop: refusing bad arguments, logging, building its
 * state cold or from a handed-over file, converting launch times, turning leftover signoffs into
 * input for the next turn, and cleaning up on exit. The tests work on real files under a temporary
 * home and compare contents, modes and exact log lines. Draining takes two steps in a fixed order:
 * the ids of the waiting signoffs are collected first, and only those are later moved from the
 * spool to the pending turn. The handoff marker in the environment decides whether new_state
 * consults a state file, so the fixture clears it before each test.
 */
#include "live/wrapper/lifecycle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "common/home/kivery.h"
#include "common/messaging/spool.h"
#include "common/platform/process.h"
#include "common/wrapper_shared/control_message.h"
#include "common/wrapper_shared/wrapper_state.h"
#include "live/start.h"
#include "live/wrapper/input_files.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using namespace live::wrapper;
using std::chrono::seconds;
using testing_support::read_file;
using testing_support::write_file;

namespace {

// Gives the permission bits only, or 0 when the path cannot be read, so a missing file fails a
// comparison with 0700 or 0600 instead of passing unnoticed.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

class LifecycleTest : public testing_support::TempHomeTest {
 protected:
  LifecycleTest() { env_.unset("NUQ_WRAPPER_HANDOFF"); }

  // Asked anew on each call, because the drain test moves NUQ_HOME for every case and must read
  // the spool of the current one.
  fs::path kdir() { return common::kivery::kivery_dir(); }

  // Bodies of the pending rows of the psyche's spool, in order.
  std::vector<std::string> pending(const std::string& psyche_id) {
    auto rows = common::spool::peek_all(psyche_id, kdir());
    EXPECT_TRUE(rows.ok());
    std::vector<std::string> bodies;
    // A failed EXPECT does not stop the function, so the rows are checked again before they are
    // dereferenced.
    if (rows.ok()) {
      for (const auto& r : *rows) bodies.push_back(r.body);
    }
    return bodies;
  }

  // The log's lines without their "[HH:MM:SS] " stamps, which are checked.
  std::vector<std::string> log_lines(const WrapperState& state) {
    std::vector<std::string> lines;
    const std::string text = read_file(state.log_path);
    static const std::regex kStamped(R"(^\[\d\d:\d\d:\d\d\] (.*)$)");
    std::size_t start = 0;
    while (start < text.size()) {
      const auto nl = text.find('\n', start);
      // Without a final newline nl is npos; the length is then huge and substr cuts it at the end
      // of the text, so an unfinished last line is still checked.
      const std::string line = text.substr(start, nl - start);
      std::smatch m;
      EXPECT_TRUE(std::regex_match(line, m, kStamped)) << line;
      lines.push_back(m[1]);
      start = nl == std::string::npos ? text.size() : nl + 1;
    }
    return lines;
  }
};

TEST(WrapperArgs, RefusesWhatCannotRunAWrapper) {
  // The psyche's id is this one plus "-psyche", seven more characters: 57 + 7 = 64, the longest id
  // the pattern allows.
  const std::string max_id(57, 'a');
  EXPECT_TRUE(validate_wrapper_args("t", 1).ok());
  EXPECT_TRUE(validate_wrapper_args(max_id, 1200).ok());

  struct Refusal {
    std::string id;
    std::uint64_t period;
    std::string message;
  };
  // The fourth id has 58 characters and matches the pattern by itself; it is refused because its
  // psyche id would have 65. That is why it gets its own message and not the pattern's.
  const Refusal cases[] = {
      {"", 1200, "invalid agent_id '': must match [A-Za-z0-9_-]{1,64}"},
      {"../x", 1200, "invalid agent_id '../x': must match [A-Za-z0-9_-]{1,64}"},
      {"a b", 1200, "invalid agent_id 'a b': must match [A-Za-z0-9_-]{1,64}"},
      {max_id + "b", 1200,
       "SELF_ID '" + max_id + "b' is too long: at most 57 characters, so that '" + max_id +
           "b-psyche' stays a valid agent id"},
      {"t", 0, "PERIOD must be at least 1 second"},
  };
  for (const auto& c : cases) {
    const auto st = validate_wrapper_args(c.id, c.period);
    ASSERT_FALSE(st.ok()) << c.id;
    EXPECT_EQ(st.error(), c.message);
  }
}

TEST_F(LifecycleTest, LogCreatesAPrivateFileAndAppendsStampedLines) {
  // Asking for the path already creates both directories, private to the user, but not the file;
  // the first log call does that.
  const fs::path path = wrapper_log_path("t");
  EXPECT_EQ(path, home() / "logs" / "t" / "wrapper.log");
  EXPECT_EQ(mode_of(home() / "logs"), 0700u);
  EXPECT_EQ(mode_of(home() / "logs" / "t"), 0700u);
  EXPECT_FALSE(fs::exists(path));

  WrapperState state;
  state.log_path = path;
  log(state, "first");
  log(state, "two\nlines");
  EXPECT_EQ(mode_of(path), 0600u);
  // regex_match must cover the whole file, so this also proves that the second call appended, and
  // that a message with a line break gets one stamp and not one for each line.
  EXPECT_TRUE(std::regex_match(
      read_file(path), std::regex(R"(\[\d\d:\d\d:\d\d\] first\n\[\d\d:\d\d:\d\d\] two\nlines\n)")));
}

// Logging has no result to check: a line that cannot be written is dropped, and the wrapper goes
// on. The missing directory must not be created on the way either.
TEST_F(LifecycleTest, LogNeverFails) {
  WrapperState state;
  state.log_path = root() / "missing-dir" / "wrapper.log";
  log(state, "lost");
  EXPECT_FALSE(fs::exists(state.log_path.parent_path()));
  // A symbolic link in the log's place is not followed.
  write_file(root() / "target", "");
  state.log_path = root() / "link.log";
  fs::create_symlink(root() / "target", state.log_path);
  log(state, "lost too");
  EXPECT_EQ(read_file(root() / "target"), "");
}

// Each case fills a spool, drains it, and checks all that changed: the rows left, the log lines,
// and the pending turn that now holds the signoffs' text.
TEST_F(LifecycleTest, DrainTakesOnlyInitSignoffEnvelopesAndKeepsWhatTheySay) {
  struct DrainCase {
    std::vector<std::string> spool;
    std::vector<std::string> left;
    std::vector<std::string> lines;  // empty: nothing logged
    std::string kept;                // the waiting turn's input; empty: none
  };
  const std::string echo1 = R"(<EVENT type="echo_commune" from="t-psyche">one</EVENT>)";
  const std::string echo2 = R"(<EVENT type="echo_commune" from="t-psyche">two</EVENT>)";
  const std::string msg = R"(<EVENT type="msg" from="a">hi</EVENT>)";
  const std::string empty_msg = R"(<EVENT type="msg" from="a"></EVENT>)";
  const std::string signoff =
      R"(<EVENT type="init_signoff" timestamp="t">Signoff initiated by Self</EVENT>)";
  const std::string stale =
      R"(<EVENT type="stale_signoff" timestamp="t">Signoff initiated by Self</EVENT>)";
  // The type is matched without regard to case, so this one is drained too and comes out with the
  // lower-case stale_signoff type.
  const std::string shouting = R"(<EVENT type="INIT_SIGNOFF" timestamp="t">x</EVENT>)";
  // Neither this text nor the next is a signoff envelope: one merely mentions the word, the other
  // quotes an envelope in escaped form inside a message. A plain text search would take both from
  // the spool and lose them as messages.
  const std::string prose = "we talked about init_signoff and drain_stale_init_signoffs";
  const std::string escaped =
      R"(<EVENT type="msg" from="a">&lt;EVENT type=&quot;init_signoff&quot;&gt;</EVENT>)";
  // The number is the size of the joined stale text, after the type was rewritten, and not that of
  // the original rows.
  const auto kept_line = [](std::size_t bytes) {
    return "[SIGNOFF] what they said (" + std::to_string(bytes) +
           " bytes) goes to the psyche's next turn as stale_signoff; this wrapper goes on";
  };
  // The three signoffs in spool order, joined by single newlines with none at the end, although
  // other messages stood between them.
  const std::string three =
      stale + "\n" + stale + "\n" + R"(<EVENT type="stale_signoff" timestamp="t">x</EVENT>)";
  const DrainCase cases[] = {
      {{}, {}, {}, ""},
      {{echo1, signoff, msg, signoff, echo2, shouting},
       {echo1, msg, echo2},
       {"discarded 3 stale INIT_SIGNOFF(s) from spool for t-psyche", kept_line(three.size())},
       three},
      {{echo1, signoff, empty_msg},
       {echo1, empty_msg},
       {"discarded 1 stale INIT_SIGNOFF(s) from spool for t-psyche", kept_line(stale.size())},
       stale},
      {{prose, escaped}, {prose, escaped}, {}, ""},
  };
  for (const auto& c : cases) {
    // A home for each case, named by the index of c in the array (c is a reference, so its address
    // gives the index). Otherwise the rows left by one case would show up in the next.
    TempHomeTest::env_.set("NUQ_HOME", (root() / ("home-" + std::to_string(&c - cases))).string());
    WrapperState state;
    state.psyche_id = "t-psyche";
    state.log_path = root() / ("drain-" + std::to_string(&c - cases) + ".log");
    for (const auto& body : c.spool) {
      ASSERT_TRUE(common::spool::spool_message("t-psyche", "", body, kdir()).ok());
    }
    EXPECT_TRUE(drain_stale_init_signoffs(state, waiting_signoff_ids(state).value()));
    EXPECT_EQ(pending("t-psyche"), c.left);
    // With nothing to drain no log file is created, so its absence counts as no lines.
    const auto lines = fs::exists(state.log_path) ? log_lines(state) : std::vector<std::string>{};
    EXPECT_EQ(lines, c.lines);
    const auto turn = live::wrapper::load_pending_turn("t-psyche");
    EXPECT_EQ(turn ? turn->delivery : "", c.kept);
  }
}

TEST_F(LifecycleTest, DrainTakesOnlyTheSignoffsFoundAtTheStartAndAppendsToAWaitingInput) {
  WrapperState state;
  state.psyche_id = "t-psyche";
  state.log_path = root() / "drain.log";
  const std::string before =
      R"(<EVENT type="init_signoff" timestamp="1">Signoff initiated by Self</EVENT>)";
  const std::string during =
      R"(<EVENT type="init_signoff" timestamp="2">Signoff initiated by Self</EVENT>)";
  // A turn that already failed once is waiting; the drained text must join it without resetting
  // its count or replacing its input.
  ASSERT_TRUE(
      live::wrapper::save_pending_turn("t-psyche", {"an earlier input", 1, "", false}).ok());
  ASSERT_TRUE(common::spool::spool_message("t-psyche", "", before, kdir()).ok());
  // The ids are taken before the second signoff arrives. That one is meant for this wrapper, so a
  // drain that looked at the spool again would swallow a real request to sign off.
  const auto found = waiting_signoff_ids(state);
  ASSERT_TRUE(found.has_value());
  ASSERT_TRUE(common::spool::spool_message("t-psyche", "", during, kdir()).ok());
  EXPECT_TRUE(drain_stale_init_signoffs(state, *found));
  EXPECT_EQ(pending("t-psyche"), std::vector<std::string>{during});
  const auto turn = live::wrapper::load_pending_turn("t-psyche");
  ASSERT_TRUE(turn.has_value());
  EXPECT_EQ(turn->attempts, 1u);
  // The earlier input stays first, with one newline between it and the converted signoff.
  EXPECT_EQ(turn->delivery,
            "an earlier input\n" + common::control_message::as_stale_signoff(before));
}

// The conversions take both clocks as arguments, so exact values can be checked: here the
// monotonic clock stands 100000 seconds after its origin.
TEST(ClockConversion, RoundTripsAndClampsToNow) {
  using Mono = MonotonicClock;
  const Mono::time_point mono_now{seconds(100000)};
  const std::int64_t wall_now = 1767225600;

  EXPECT_EQ(epoch_to_instant(wall_now - 3600, mono_now, wall_now), mono_now - seconds(3600));
  EXPECT_EQ(instant_to_epoch(mono_now - seconds(3600), mono_now, wall_now), wall_now - 3600);
  // Now, the future, beyond the monotonic origin and the bottom of the
  // range all answer now.
  const std::int64_t clamped[] = {wall_now, 9999999999, wall_now - 100001,
                                  std::numeric_limits<std::int64_t>::min()};
  for (const std::int64_t epoch : clamped) {
    EXPECT_EQ(epoch_to_instant(epoch, mono_now, wall_now), mono_now) << epoch;
  }
  // The furthest instant that can be expressed: 100000 seconds back is the origin itself, while
  // 100001 in the list above falls before it and reads as now.
  EXPECT_EQ(epoch_to_instant(wall_now - 100000, mono_now, wall_now), Mono::time_point{});
  // An instant not reached yet reads as now; a wall clock at 0 goes below 0.
  EXPECT_EQ(instant_to_epoch(mono_now + seconds(5), mono_now, wall_now), wall_now);
  EXPECT_EQ(instant_to_epoch(mono_now - seconds(5), mono_now, 0), -5);

  // Against the real clocks the two are inverse within two seconds.
  const auto now = Mono::now();
  // Each conversion works in whole seconds and reads the clocks for itself, so the result may be
  // off by a little, but not by three seconds.
  EXPECT_LT(std::chrono::abs(epoch_to_instant(instant_to_epoch(now)) - now), seconds(3));
  EXPECT_LT(std::chrono::abs(epoch_to_instant(9999999999) - Mono::now()), seconds(2));
}

TEST_F(LifecycleTest, ColdStartBuildsTheStateFromTheArguments) {
  // Without the handoff marker a state file is not even read.
  common::wrapper_state::WrapperHandoffState handed{"sess-1", 9, 1767225600};
  ASSERT_TRUE(common::wrapper_state::write_wrapper_state("t-psyche", handed).ok());
  // Only the value "1" marks a handoff; a variable that is merely set still gives a cold start.
  env_.set("NUQ_WRAPPER_HANDOFF", "yes");
  // Taken before the state is built, so the fresh launch instant can be bounded from below without
  // knowing it exactly.
  const auto before = MonotonicClock::now();
  const WrapperState state = new_state("t", 1200, 3, "t-psyche-3-00-00");
  EXPECT_EQ(state.self_id, "t");
  EXPECT_EQ(state.psyche_id, "t-psyche");
  EXPECT_EQ(state.session_uuid, "");
  EXPECT_EQ(state.period, 1200u);
  EXPECT_EQ(state.gen, 3u);
  EXPECT_EQ(state.session_name, "t-psyche-3-00-00");
  EXPECT_EQ(state.iteration, 0u);
  EXPECT_EQ(state.log_path, home() / "logs" / "t" / "wrapper.log");
  // Children start from the running image, whatever its file became.
  EXPECT_EQ(state.exe, fs::path("/proc/self/exe"));
  EXPECT_EQ(state.cli_binary, "claude");
  EXPECT_GE(state.last_fresh_launch, before);
  EXPECT_FALSE(state.next_pulse_override.has_value());
  EXPECT_FALSE(state.hydrated_from_handoff);
  // A handoff start would have consumed the file; here it must still be there, and its session and
  // generation 9 must not have reached the state.
  EXPECT_TRUE(fs::exists(common::wrapper_state::wrapper_state_path("t-psyche")));
}

// The file wins over the arguments: generation 9 replaces the 3 passed in, and the session carries
// on. The file is there again afterwards with the same contents.
TEST_F(LifecycleTest, HandoffStartTakesTheSessionAndWritesTheFileBack) {
  env_.set("NUQ_WRAPPER_HANDOFF", "1");
  // Younger than the monotonic clock (which starts at boot), so the
  // instant can be rebuilt.
  const std::int64_t launched =
      std::chrono::duration_cast<seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count() -
      20;
  common::wrapper_state::WrapperHandoffState handed{"sess-1", 9, launched};
  ASSERT_TRUE(common::wrapper_state::write_wrapper_state("t-psyche", handed).ok());

  const WrapperState state = new_state("t", 1200, 3, "t-psyche-3-00-00");
  EXPECT_TRUE(state.hydrated_from_handoff);
  EXPECT_EQ(state.session_uuid, "sess-1");
  EXPECT_EQ(state.gen, 9u);
  // The stored wall-clock time was 20 seconds ago, so the rebuilt instant must be about 20 seconds
  // before now on the monotonic clock.
  EXPECT_LT(std::chrono::abs(MonotonicClock::now() - seconds(20) - state.last_fresh_launch),
            seconds(3));
  EXPECT_EQ(common::wrapper_state::read_wrapper_state("t-psyche"), handed);
}

// A file that does not parse must not stop the start: the generation falls back to the argument,
// 3, and the file is removed, so it cannot be met again.
TEST_F(LifecycleTest, HandoffStartWithAMalformedFileStartsColdAndRemovesIt) {
  env_.set("NUQ_WRAPPER_HANDOFF", "1");
  const fs::path path = common::wrapper_state::wrapper_state_path("t-psyche");
  write_file(path, "{not json");
  const WrapperState state = new_state("t", 1200, 3, "n");
  EXPECT_FALSE(state.hydrated_from_handoff);
  EXPECT_EQ(state.gen, 3u);
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(LifecycleTest, PidFileIsOursUntilAnotherWrapperTakesIt) {
  WrapperState state;
  state.self_id = "t";
  state.psyche_id = "t-psyche";
  const fs::path pid_file = live::start::psyche_wrapper_pid_file("t");
  ASSERT_TRUE(write_pid_file(state).ok());
  EXPECT_EQ(read_file(pid_file), std::to_string(common::process::current_pid()));

  // The clean-up soft-stops the psyche's perch and removes our pid file.
  const fs::path perch = common::kivery::perch_dir("t-psyche");
  write_file(perch / "ready", "");
  write_file(perch / "info.json", "{}");
  cleanup(state);
  EXPECT_FALSE(fs::exists(perch / "ready"));
  EXPECT_TRUE(fs::exists(perch / "info.json"));
  EXPECT_FALSE(fs::exists(pid_file));

  // A pid file naming another process is left for that process.
  write_file(pid_file, "1");
  // The content decides, not the file's existence: after a hand-over the pid file names the
  // successor, and the old wrapper's clean-up must not delete it.
  cleanup(state);
  EXPECT_EQ(read_file(pid_file), "1");
}

}  // namespace
