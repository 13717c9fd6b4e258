// The Spine and its Touch: the reader of psyche-dead reports, the Touch's
// rule for a dead wrapper, and the built kiv's `live boot-spine` with the
// Spine and Touch it starts, watching psyche_wrapper stand-ins.
#include "live/boot_spine.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/home/kivery.h"
#include "common/home/perch.h"
#include "common/messaging/spool.h"
#include "common/platform/process.h"
#include "live/touch.h"
#include "support/child_process.h"
#include "support/perch_fixture.h"
#include "support/standin_wrapper.h"
#include "support/temp_home.h"
#include "support/watch_signs.h"

namespace fs = std::filesystem;
using testing_support::eventually;
using testing_support::read_file;

namespace {

using live::boot_spine::extract_psyche_dead_id;

TEST(BootSpineTest, PsycheDeadReportsAreReadBareOrEnveloped) {
  const struct {
    std::string_view name;
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {"marker followed by nothing", "PSYCHE_DEAD: ", std::nullopt},
      {"marker followed by blanks only", "PSYCHE_DEAD:    \r\n", std::nullopt},
      {"envelope without the marker", R"(<EVENT type="msg" from="x">hello world</EVENT>)",
       std::nullopt},
      {"bare body", "PSYCHE_DEAD: alpha-psyche", "alpha-psyche"},
      {"bare multi-line body", "PSYCHE_DEAD: foo\nother content", "foo"},
      {"inside the message envelope",
       R"(<EVENT type="msg" from="touch-x">PSYCHE_DEAD: alpha-psyche</EVENT>)", "alpha-psyche"},
      {"an escaped line break ends the id",
       R"(<EVENT type="msg" from="touch-x">PSYCHE_DEAD: alpha-psyche<br>more</EVENT>)",
       "alpha-psyche"},
      {"carriage return and line feed", "PSYCHE_DEAD: alpha-psyche\r\n", "alpha-psyche"},
      {"blanks and tabs around the id", "PSYCHE_DEAD:   \talpha_1-psyche \t", "alpha_1-psyche"},
      {"a no-break space after the id", "PSYCHE_DEAD: alpha-psyche\xC2\xA0", "alpha-psyche"},
      {"no length limit", "PSYCHE_DEAD: " + std::string(100, 'a'), std::string(100, 'a')},
      {"a blank inside the id", "PSYCHE_DEAD: alpha psyche", std::nullopt},
      {"a dot inside the id", "PSYCHE_DEAD: alpha.psyche", std::nullopt},
      {"a path", "PSYCHE_DEAD: ../x-psyche", std::nullopt},
      {"a non-ASCII letter", "PSYCHE_DEAD: caf\xC3\xA9-psyche", std::nullopt},
      {"a byte that is no UTF-8", "PSYCHE_DEAD: x\xFF", std::nullopt},
      {"no blank after the colon", "PSYCHE_DEAD:alpha-psyche", std::nullopt},
      {"lower case", "psyche_dead: alpha-psyche", std::nullopt},
      {"marker in the middle of a text", "note PSYCHE_DEAD: alpha-psyche", "alpha-psyche"},
      {"only the first marker counts", "PSYCHE_DEAD: bad id\nPSYCHE_DEAD: good-psyche",
       std::nullopt},
      {"the first of two good reports", "PSYCHE_DEAD: one-psyche\nPSYCHE_DEAD: two-psyche",
       "one-psyche"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = extract_psyche_dead_id(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(*got, *c.want);
    // The id is a view into the message, not a copy.
    EXPECT_GE(got->data(), c.text.data());
    EXPECT_LE(got->data() + got->size(), c.text.data() + c.text.size());
  }
}

TEST(TouchWatchTest, AWrapperIsDeadAfterTwoMissedChecksAndReportedOnce) {
  // Each step: the psyche perches that are up, those whose wrapper runs,
  // what the check reports, and whether the report goes out.
  struct Step {
    std::vector<std::string> up;
    std::vector<std::string> running;
    std::vector<std::string> want;
    bool sent = true;
  };
  const std::vector<Step> steps = {
      {{"a-psyche", "b-psyche"}, {"a-psyche", "b-psyche"}, {}},
      // One miss is a wrapper between two polls.
      {{"a-psyche", "b-psyche"}, {"b-psyche"}, {}},
      {{"a-psyche", "b-psyche"}, {"b-psyche"}, {"a-psyche"}},
      // Reported once per death.
      {{"a-psyche", "b-psyche"}, {"b-psyche"}, {}},
      // A miss, a wrapper again, a miss: no death.
      {{"a-psyche", "b-psyche"}, {"a-psyche"}, {}},
      {{"a-psyche", "b-psyche"}, {"a-psyche", "b-psyche"}, {}},
      {{"a-psyche", "b-psyche"}, {"a-psyche"}, {}},
      // A report that could not go out is tried again at the next check.
      {{"a-psyche", "b-psyche"}, {"a-psyche"}, {"b-psyche"}, false},
      {{"a-psyche", "b-psyche"}, {"a-psyche"}, {"b-psyche"}},
      {{"a-psyche", "b-psyche"}, {"a-psyche"}, {}},
      // A perch taken down ends its death; up again without a wrapper, it
      // counts from the start.
      {{"a-psyche"}, {"a-psyche"}, {}},
      {{"a-psyche", "b-psyche"}, {"a-psyche"}, {}},
      {{"a-psyche", "b-psyche"}, {"a-psyche"}, {"b-psyche"}},
      // After the revive, the next death is reported again.
      {{"a-psyche", "b-psyche"}, {"a-psyche", "b-psyche"}, {}},
      {{"a-psyche", "b-psyche"}, {"a-psyche"}, {}},
      {{"a-psyche", "b-psyche"}, {"a-psyche"}, {"b-psyche"}},
  };
  live::touch::PsycheWatch watch;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    const Step& step = steps[i];
    const auto dead = watch.check(step.up, [&](const std::string& id) {
      return std::find(step.running.begin(), step.running.end(), id) != step.running.end();
    });
    EXPECT_EQ(dead, step.want);
    if (step.sent) {
      for (const auto& id : dead) watch.mark_reported(id);
    }
  }
}

// The built kiv's Spine and Touch, watching stand-in wrappers. Every Spine
// and Touch of the test's home still running at its end is killed.
class SpineTest : public testing_support::StandInWrapperTest {
 protected:
  SpineTest() { env_.set("KIV_TEST_TOUCH_INTERVAL_MS", "100"); }
  ~SpineTest() override {
    for (const char* command : {"_spine-wrapper", "_touch-wrapper"}) {
      for (const pid_t pid : hidden(command)) ::kill(pid, SIGKILL);
    }
  }

  // The processes of this test's home running `kiv <command> ...`. (The
  // finder of the code under test only knows processes named like itself.)
  std::vector<pid_t> hidden(std::string_view command) const {
    std::vector<pid_t> found;
    const std::string ours = "NUQ_HOME=" + home().string();
    for (const auto pid : common::process::all_pids()) {
      const auto args = common::process::command_line_of(pid);
      if (args.size() < 2 || args[1] != command || !alive(static_cast<pid_t>(pid))) continue;
      if (testing_support::environment_holds(pid, ours)) found.push_back(static_cast<pid_t>(pid));
    }
    return found;
  }

  std::string spine_log(const std::string& id = "sp") const {
    return read_file(home() / "logs" / id / "spine.log");
  }
  fs::path touch_log_path(const std::string& id = "sp-touch") const {
    return home() / "logs" / id / "touch.log";
  }
  std::string touch_log(const std::string& id = "sp-touch") const {
    return read_file(touch_log_path(id));
  }
  // Waits until the Spine has started its Touch `times` times in all and
  // that Touch runs. Only then are the Spine's own forks gone: until its
  // start of the Touch returns, the fork that becomes the Touch (and the
  // one between them) still shows the Spine's command line.
  bool touch_started(std::size_t times = 1) const {
    return eventually([&] {
      const auto touch = hidden("_touch-wrapper");
      const std::string log = spine_log();
      return touch.size() == 1 && count(log, "started the Touch '") == times &&
             log.find("' (process " + std::to_string(touch.front()) + ")") != std::string::npos;
    });
  }
  static std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }
  static std::vector<common::spool::SpoolRow> spooled(const std::string& id) {
    auto rows = common::spool::peek_all(id, common::kivery::kivery_dir());
    return rows.ok() ? *rows : std::vector<common::spool::SpoolRow>{};
  }
};

TEST_F(SpineTest, AKilledWrapperIsReportedOnceAndAForgedReportChangesNothing) {
  ASSERT_EQ(kiv({"live", "start", "alpha"}, {{"STANDIN_PUBLISH_MS", "50"}}).exit.code, 0);
  const auto wrapper = (*wait_for_record())["pid"].get<pid_t>();
  ASSERT_TRUE(alive(wrapper));

  const auto boot = kiv({"live", "boot-spine", "sp"});
  ASSERT_EQ(boot.exit.code, 0) << boot.err;
  EXPECT_TRUE(boot.out.starts_with("Started the Spine 'sp' (process ")) << boot.out;
  ASSERT_TRUE(touch_started()) << spine_log();
  EXPECT_EQ(hidden("_spine-wrapper").size(), 1u);
  EXPECT_TRUE(testing_support::is_ready("sp"));
  EXPECT_TRUE(testing_support::is_ready("sp-touch"));
  EXPECT_EQ(common::kivery::read_info("sp")->state, common::types::PerchState::Spine);
  EXPECT_EQ(common::kivery::read_info("sp-touch")->state, common::types::PerchState::Touch);

  // A running wrapper is never reported, however many checks pass.
  ASSERT_TRUE(testing_support::touch_checked_twice_since(touch_log_path(), "zz-canary-1"))
      << touch_log();
  EXPECT_EQ(count(touch_log(), "reported PSYCHE_DEAD: alpha-psyche"), 0u) << touch_log();

  // Anybody may send the report; the Spine looks for itself.
  const auto forged =
      testing_support::run_kiv({"send", "sp", "mallory"}, std::string("PSYCHE_DEAD: alpha-psyche"));
  ASSERT_EQ(forged.exit.code, 0) << forged.err;
  ASSERT_TRUE(eventually([&] {
    return spine_log().find(
               "dropped a psyche-dead report for 'alpha-psyche' from 'mallory': its "
               "psyche wrapper runs") != std::string::npos;
  })) << spine_log();
  EXPECT_TRUE(spooled("alpha").empty());
  EXPECT_TRUE(alive(wrapper));

  ::kill(wrapper, SIGKILL);
  ASSERT_TRUE(ends(wrapper));
  ASSERT_TRUE(eventually([&] { return spine_log().find("told 'alpha'") != std::string::npos; }))
      << spine_log();
  // Many more checks pass: still one report, one message.
  ASSERT_TRUE(testing_support::touch_checked_twice_since(touch_log_path(), "zz-canary-2"))
      << touch_log();
  ASSERT_TRUE(eventually([&] {
    return spine_log().find("PSYCHE_DEAD confirmed: 'zz-canary-2-psyche'") != std::string::npos;
  })) << spine_log();
  EXPECT_EQ(count(touch_log(), "reported PSYCHE_DEAD: alpha-psyche"), 1u) << touch_log();
  EXPECT_EQ(count(spine_log(), "PSYCHE_DEAD confirmed: 'alpha-psyche'"), 1u) << spine_log();
  const auto rows = spooled("alpha");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].from_id, "sp");
  EXPECT_EQ(rows[0].body,
            "Spine: the psyche of 'alpha' is gone: no psyche wrapper runs for 'alpha-psyche'. "
            "To bring the full live session back, run: $LIVE revive alpha");
  // The Spine restarts nothing itself.
  EXPECT_EQ(records().size(), 1u);

  // `kiv stop` takes the Spine's perch down; the Spine ends, and its Touch.
  const auto stop = kiv({"stop", "sp"});
  EXPECT_EQ(stop.exit.code, 0) << stop.err;
  EXPECT_TRUE(eventually(
      [&] { return hidden("_spine-wrapper").empty() && hidden("_touch-wrapper").empty(); }));
  EXPECT_FALSE(testing_support::is_ready("sp"));
  EXPECT_FALSE(testing_support::is_ready("sp-touch"));
}

TEST_F(SpineTest, TheSpineStartsItsTouchAgainAndEndsItOnASignal) {
  ASSERT_EQ(kiv({"live", "boot-spine", "sp"}).exit.code, 0);
  ASSERT_TRUE(touch_started()) << spine_log();
  const pid_t first = hidden("_touch-wrapper").front();
  ::kill(first, SIGKILL);
  ASSERT_TRUE(touch_started(2)) << spine_log();
  EXPECT_NE(hidden("_touch-wrapper").front(), first);

  const auto spine = hidden("_spine-wrapper");
  ASSERT_EQ(spine.size(), 1u);
  ::kill(spine.front(), SIGTERM);
  EXPECT_TRUE(eventually(
      [&] { return hidden("_spine-wrapper").empty() && hidden("_touch-wrapper").empty(); }));
  EXPECT_FALSE(testing_support::is_ready("sp"));
  EXPECT_NE(spine_log().find("asked to stop; ending"), std::string::npos) << spine_log();
}

TEST_F(SpineTest, BootSpineRefusals) {
  const std::string long_id(59, 'a');
  testing_support::make_perch({.id = "user", .state = common::types::PerchState::Live});
  testing_support::make_perch({.id = "mine-touch", .state = common::types::PerchState::Listener});
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"live", "boot-spine", "--", "../x"}, "INVALID_ID:../x\n"},
      {{"live", "boot-spine", long_id},
       "INVALID_ID:" + long_id + " (at most 58 characters, so that its Touch '" + long_id +
           "-touch' stays a valid agent id)\n"},
      {{"live", "boot-spine", "user"},
       "kiv: live boot-spine: perch 'user' is a live perch (online), not a Spine's; choose "
       "another id\n"},
      {{"live", "boot-spine", "mine"},
       "kiv: live boot-spine: perch 'mine-touch' is a listener perch (online), not a Spine's; "
       "choose another id\n"},
      // The hidden commands refuse what they cannot serve, and start nothing.
      {{"_spine-wrapper", "--", "../x", "y"},
       "kiv: _spine-wrapper: invalid agent_id '../x': must match [A-Za-z0-9_-]{1,64}\n"},
      {{"_spine-wrapper", "a", "a"},
       "kiv: _spine-wrapper: the Spine and the Touch need two different perch ids\n"},
      {{"_spine-wrapper", "nope", "nope-touch"},
       "kiv: _spine-wrapper: perch 'nope' is not up; a Spine is started with: kiv live "
       "boot-spine nope\n"},
      {{"_spine-wrapper", "user", "user-touch"},
       "kiv: _spine-wrapper: perch 'user' is not a Spine's perch; a Spine is started with: kiv "
       "live boot-spine <ID>\n"},
      {{"_touch-wrapper", "nope", "nope-touch"},
       "kiv: _touch-wrapper: no Spine 'nope' runs; its Touch has nothing to serve\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const auto run = kiv(c.args);
    EXPECT_EQ(run.exit.code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
  }
  EXPECT_EQ(common::kivery::read_info("user")->state, common::types::PerchState::Live);
  EXPECT_FALSE(fs::exists(common::kivery::info_file("mine")));
  EXPECT_TRUE(hidden("_spine-wrapper").empty());

  // One Spine per id.
  ASSERT_EQ(kiv({"live", "boot-spine", "sp"}).exit.code, 0);
  ASSERT_TRUE(touch_started()) << spine_log();
  const auto again = kiv({"live", "boot-spine", "sp"});
  EXPECT_EQ(again.exit.code, 1);
  EXPECT_TRUE(again.err.starts_with("kiv: live boot-spine: the Spine 'sp' is already running"))
      << again.err;
  EXPECT_EQ(hidden("_spine-wrapper").size(), 1u);
}

TEST_F(SpineTest, AnOfflinePerchOfAnotherKindIsNotTakenAndItsQueueStays) {
  ASSERT_EQ(kiv({"live", "start", "off1"}, {{"STANDIN_PUBLISH_MS", "50"}}).exit.code, 0);
  ASSERT_EQ(kiv({"live", "stop", "off1"}).exit.code, 0);
  ASSERT_FALSE(testing_support::is_ready("off1"));
  const auto sent = testing_support::run_kiv({"send", "off1", "peer"}, std::string("important"));
  ASSERT_EQ(sent.exit.code, 0) << sent.err;
  const std::string record_before = read_file(common::kivery::info_file("off1"));
  const std::string psyche_before = read_file(common::kivery::info_file("off1-psyche"));

  for (const auto& [id, kind] : {std::pair<std::string, std::string>{"off1", "live"},
                                 std::pair<std::string, std::string>{"off1-psyche", "psyche"}}) {
    SCOPED_TRACE(id);
    const auto boot = kiv({"live", "boot-spine", id});
    EXPECT_EQ(boot.exit.code, 1);
    EXPECT_EQ(boot.out, "");
    EXPECT_EQ(boot.err, "kiv: live boot-spine: perch '" + id + "' is a " + kind +
                            " perch (offline), not a Spine's; choose another id\n");
    EXPECT_FALSE(fs::exists(common::kivery::info_file(id + "-touch")));
  }
  EXPECT_TRUE(hidden("_spine-wrapper").empty());
  EXPECT_EQ(read_file(common::kivery::info_file("off1")), record_before);
  EXPECT_EQ(read_file(common::kivery::info_file("off1-psyche")), psyche_before);
  const auto rows = spooled("off1");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].body, "important");
  EXPECT_EQ(rows[0].from_id, "peer");
}

TEST_F(SpineTest, TheSpineLeavesWhatIsNoReportUndelivered) {
  // A row queued before the Spine came, and a message sent to it live.
  const auto queued = testing_support::run_kiv({"send", "sp", "early"}, std::string("for later"));
  ASSERT_EQ(queued.exit.code, 0) << queued.err;
  ASSERT_EQ(kiv({"live", "boot-spine", "sp"}).exit.code, 0);
  ASSERT_TRUE(eventually([&] {
    return spine_log().find("left a message from 'early' undelivered") != std::string::npos;
  })) << spine_log();
  const auto sent = testing_support::run_kiv({"send", "sp", "peer"}, std::string("hello spine"));
  ASSERT_EQ(sent.exit.code, 0) << sent.err;
  ASSERT_TRUE(eventually([&] {
    return spine_log().find("left a message from 'peer' undelivered") != std::string::npos;
  })) << spine_log();
  const auto report =
      testing_support::run_kiv({"send", "sp", "touchy"}, std::string("PSYCHE_DEAD: ghost-psyche"));
  ASSERT_EQ(report.exit.code, 0) << report.err;
  ASSERT_TRUE(eventually([&] {
    return spine_log().find("psyche-dead report for 'ghost-psyche'") != std::string::npos;
  })) << spine_log();

  const auto rows = spooled("sp");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].body, "for later");
  EXPECT_EQ(rows[1].body, "hello spine");
  EXPECT_EQ(count(spine_log(), "left a message from 'early' undelivered"), 1u) << spine_log();
  EXPECT_EQ(count(spine_log(), "ignored a message"), 0u) << spine_log();
}

TEST_F(SpineTest, LiveStartOfASpineOrTouchIdIsRefused) {
  ASSERT_EQ(kiv({"live", "boot-spine", "sp"}).exit.code, 0);
  ASSERT_TRUE(touch_started()) << spine_log();
  const auto spine = hidden("_spine-wrapper");
  ASSERT_EQ(spine.size(), 1u);
  const std::string spine_record = read_file(common::kivery::info_file("sp"));
  const std::string touch_record = read_file(common::kivery::info_file("sp-touch"));

  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"live", "start", "sp"},
       "kiv: live start: 'sp' is a Spine's perch; a live agent needs an id of its own, so choose "
       "another\n"},
      {{"live", "revive", "sp"},
       "kiv: live revive: 'sp' is a Spine's perch; a live agent needs an id of its own, so "
       "choose another\n"},
      {{"live", "start", "sp-touch"},
       "kiv: live start: 'sp-touch' is the perch of a Spine's Touch; a live agent needs an id of "
       "its own, so choose another\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args[2]);
    const auto run = kiv(c.args);
    EXPECT_EQ(run.exit.code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
  }
  EXPECT_TRUE(records().empty());
  EXPECT_EQ(read_file(common::kivery::info_file("sp")), spine_record);
  EXPECT_EQ(read_file(common::kivery::info_file("sp-touch")), touch_record);
  EXPECT_EQ(hidden("_spine-wrapper"), spine);
  EXPECT_FALSE(fs::exists(common::kivery::info_file("sp-psyche")));

  // A message to the Spine's id is still the Spine's to judge.
  ASSERT_EQ(testing_support::run_kiv({"send", "sp", "peer"}, std::string("hi")).exit.code, 0);
  ASSERT_TRUE(eventually([&] {
    return spine_log().find("left a message from 'peer' undelivered") != std::string::npos;
  })) << spine_log();

  // A stopped Spine's perch is no agent's either.
  ASSERT_EQ(kiv({"stop", "sp"}).exit.code, 0);
  ASSERT_TRUE(eventually([&] { return hidden("_spine-wrapper").empty(); }));
  EXPECT_EQ(kiv({"live", "start", "sp"}).exit.code, 1);
  EXPECT_TRUE(records().empty());

  // reboot of a Spine points at the Spine's own start.
  const auto reboot = kiv({"reboot", "sp"});
  EXPECT_EQ(reboot.exit.code, 1);
  EXPECT_EQ(reboot.err,
            "kiv: reboot: 'sp' is a spine perch, not a live agent; to restart the Spine, stop it "
            "(kiv stop sp) and boot it again (kiv live boot-spine sp)\n");
}

TEST_F(SpineTest, APlainPollTakesOverNeitherTheSpineNorItsTouch) {
  ASSERT_EQ(kiv({"live", "boot-spine", "sp"}).exit.code, 0);
  ASSERT_TRUE(touch_started()) << spine_log();
  const auto spine = hidden("_spine-wrapper");
  const auto touch = hidden("_touch-wrapper");
  ASSERT_EQ(spine.size(), 1u);
  const struct {
    std::string id;
    std::string what;
  } cases[] = {{"sp", "a Spine's perch, served by process " + std::to_string(spine.front())},
               // Nothing serves it but the Touch itself, which reads it in process.
               {"sp-touch", "the perch of a Spine's Touch and is up"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // Bounded even if it took the perch: it would print a pulse and end.
    const auto polled =
        testing_support::run_kiv({"poll", c.id, "listen", "--pulse-interval", "1", "--once"});
    EXPECT_EQ(polled.exit.code, 1);
    EXPECT_EQ(polled.out, "");
    EXPECT_EQ(polled.err, "kiv: poll: perch '" + c.id + "' is " + c.what +
                              "; a listener poll does not take it over\n");
  }
  EXPECT_EQ(hidden("_spine-wrapper"), spine);
  EXPECT_EQ(hidden("_touch-wrapper"), touch);
  EXPECT_EQ(spine_log().find("asked to stop"), std::string::npos) << spine_log();
  EXPECT_EQ(common::kivery::read_info("sp")->state, common::types::PerchState::Spine);
  const auto again = kiv({"live", "boot-spine", "sp"});
  EXPECT_TRUE(again.err.starts_with("kiv: live boot-spine: the Spine 'sp' is already running"))
      << again.err;
}

TEST_F(SpineTest, APsychesPerchAndAPlainPerchAreNotEachOthersPolls) {
  // A psyche's perch between two of its wrapper's polls: up, served by none.
  ASSERT_EQ(kiv({"live", "start", "alpha"}, {{"STANDIN_PUBLISH_MS", "50"}}).exit.code, 0);
  ASSERT_TRUE(testing_support::is_ready("alpha-psyche"));
  // A plain perch that another session's poll serves.
  testing_support::ChildSpec spec;
  spec.program = testing_support::kiv_exe();
  spec.args = {"poll", "plain", "listen"};
  testing_support::ChildProcess other(spec);
  ASSERT_TRUE(eventually([&] {
    const auto record = common::kivery::read_info("plain");
    return record && record->pid.as_number() == static_cast<std::uint32_t>(other.pid());
  }));

  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"poll", "alpha-psyche", "listen", "--pulse-interval", "1", "--once"},
       "kiv: poll: perch 'alpha-psyche' is a psyche's perch and is up; a listener poll does not "
       "take it over\n"},
      {{"poll", "plain", "listen", "--psyche", "--pulse-interval", "1", "--once"},
       "kiv: poll: perch 'plain' is a listener perch, served by process " +
           std::to_string(other.pid()) + "; a psyche poll does not take it over\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    const auto polled =
        testing_support::run_kiv(c.args, std::nullopt, {{"KIV_HANDOFF_CHILD", "1"}});
    EXPECT_EQ(polled.exit.code, 1);
    EXPECT_EQ(polled.out, "");
    EXPECT_EQ(polled.err, c.err);
  }
  EXPECT_TRUE(alive(other.pid()));
  EXPECT_EQ(common::kivery::read_info("alpha-psyche")->state, common::types::PerchState::Psyche);
  EXPECT_EQ(common::kivery::read_info("plain")->state, common::types::PerchState::Listener);
}

TEST_F(SpineTest, LiveStartDoesNotTakeAnotherSessionsPlainPerchForItsPsyche) {
  testing_support::ChildSpec spec;
  spec.program = testing_support::kiv_exe();
  spec.args = {"poll", "carol-psyche", "listen"};
  testing_support::ChildProcess other(spec);
  ASSERT_TRUE(eventually([&] {
    const auto record = common::kivery::read_info("carol-psyche");
    return record && record->pid.as_number() == static_cast<std::uint32_t>(other.pid()) &&
           testing_support::is_ready("carol-psyche");
  }));
  const auto record_before = common::kivery::read_info("carol-psyche");
  ASSERT_TRUE(record_before.has_value());

  const auto started = kiv({"live", "start", "carol"});
  EXPECT_EQ(started.exit.code, 1);
  EXPECT_EQ(started.out, "");
  EXPECT_EQ(started.err,
            "kiv: live start: 'carol-psyche', the perch of the psyche of 'carol', is a listener "
            "perch up under process " +
                std::to_string(other.pid()) + "; choose another id\n");
  EXPECT_TRUE(records().empty());
  EXPECT_TRUE(alive(other.pid()));
  // The poll itself may add its project to the history meanwhile; the rest
  // is the other session's and stays as it was.
  auto record_after = common::kivery::read_info("carol-psyche");
  ASSERT_TRUE(record_after.has_value());
  record_after->project_history = record_before->project_history;
  EXPECT_EQ(*record_after, *record_before);
}

}  // namespace
