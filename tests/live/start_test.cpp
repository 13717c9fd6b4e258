// The start of a live agent, run as an agent runs it: the built kiv, with the
// psyche_wrapper stand-in in place of the wrapper (standin_wrapper.h).
#include "live/start.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/home/kivery.h"
#include "common/home/perch.h"
#include "common/home/types.h"
#include "common/platform/process.h"
#include "common/project/agent_ids.h"
#include "common/tracked/tracked_session_log.h"
#include "common/wrapper_shared/wrapper_state.h"
#include "live/psyche_status.h"
#include "live/wrapper_finder.h"
#include "support/child_process.h"
#include "support/forked_child.h"
#include "support/perch_fixture.h"
#include "support/standin_wrapper.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using testing_support::ChildProcess;
using testing_support::ChildSpec;
using testing_support::read_file;
using testing_support::write_file;

namespace {

class StartTest : public testing_support::TempHomeTest {};

TEST_F(StartTest, PidFileLiesInThePrivateStatusDirectory) {
  EXPECT_EQ(live::start::psyche_wrapper_pid_file("t"), home() / "status" / ".psyche-wrapper-t.pid");
  struct stat st {};
  ASSERT_EQ(::stat((home() / "status").c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type; 0700 leaves the directory to its
  // owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(StartTest, SessionNameCarriesGenerationHourAndMinute) {
  testing_support::ScopedEnv tz;
  // The name uses local time, so the zone is pinned to make the expected text the same on each
  // machine.
  tz.set("TZ", "UTC0");
  // 2026-05-20T08:07:09Z
  EXPECT_EQ(live::start::session_name_for("t", 3, 1779264429), "t-psyche-3-08-07");
  // Hour and minute are padded to two digits and the generation is not; seconds are dropped. Time
  // 0 gives 00-00, while the time above lies 29229 s into its day, which is 8 h 7 min 9 s and
  // gives 08-07.
  EXPECT_EQ(live::start::session_name_for("a-b", 0, 0), "a-b-psyche-0-00-00");
}

TEST_F(StartTest, RelocateLogFile) {
  const fs::path src = root() / "a" / "wrapper.log";
  write_file(src, "test log content\nline two\n");
  // The text ends up in the destination directory, which is created with mode 0700, and the source
  // stays in place as an empty file for the next run to fill.
  live::start::relocate_log_file(src, root() / "b" / "previous", "wrapper.log");
  EXPECT_EQ(read_file(root() / "b" / "previous" / "wrapper.log"), "test log content\nline two\n");
  ASSERT_TRUE(fs::exists(src));
  EXPECT_EQ(fs::file_size(src), 0u);
  struct stat st {};
  ASSERT_EQ(::stat((root() / "b" / "previous").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // With no log to move, not even the destination directory may appear.
  live::start::relocate_log_file(root() / "missing.log", root() / "c", "wrapper.log");
  EXPECT_FALSE(fs::exists(root() / "c"));
  // A link in the log's place is not the log: nothing is read through it.
  write_file(root() / "secret", "not a log");
  fs::create_symlink(root() / "secret", root() / "link.log");
  live::start::relocate_log_file(root() / "link.log", root() / "d", "wrapper.log");
  EXPECT_FALSE(fs::exists(root() / "d"));
  // The link's target must also keep its content: emptying the source through the link would
  // destroy a file that is not a log.
  EXPECT_EQ(read_file(root() / "secret"), "not a log");
}

TEST_F(StartTest, WrapperEnvironmentDropsTheHandoffMarkers) {
  env_.set("NUQ_WRAPPER_HANDOFF", "1");
  env_.set("KIV_UNDER_WRAPPER", "1");
  // This marker is set but empty. It has to be dropped by name, since a variable with an empty
  // value still exists for the child.
  env_.set("KIV_HANDOFF_CHILD", "");
  env_.set("KIV_KEEP_ME", "kept");
  // An environment that came out empty would pass the name checks in the loop; this flag shows
  // that unrelated variables are passed on with their values.
  bool kept = false;
  for (const auto& [name, value] : live::start::wrapper_environment()) {
    EXPECT_NE(name, "NUQ_WRAPPER_HANDOFF");
    EXPECT_NE(name, "KIV_UNDER_WRAPPER");
    EXPECT_NE(name, "KIV_HANDOFF_CHILD");
    kept = kept || (name == "KIV_KEEP_ME" && value == "kept");
  }
  EXPECT_TRUE(kept);
}

class LiveStartTest : public testing_support::StandInWrapperTest {
 protected:
  // Outside a Claude Code session: the next command is spelled "kiv".
  LiveStartTest() { env_.unset("KIV"); }

  // Splits the agent's session log into its rows and leaves out blank lines, so the size of the
  // result is the number of entries.
  std::vector<std::string> session_rows(const std::string& id) {
    std::vector<std::string> rows;
    std::istringstream lines(read_file(agent(id) / "sessions.log"));
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) rows.push_back(line);
    }
    return rows;
  }
};

TEST_F(LiveStartTest, StartsTheWrapperDetachedWithNothingInherited) {
  // Published as soon as the stand-in runs: `live start` looks for it only
  // for its own fixed while, which a busy machine may spend starting it.
  const auto run = kiv({"live", "start", "alpha"}, {{"STANDIN_PUBLISH_MS", "0"},
                                                    {"STANDIN_SESSION_UUID", "uuid-alpha-1"},
                                                    {"NUQ_WRAPPER_HANDOFF", "1"},
                                                    {"KIV_UNDER_WRAPPER", "1"},
                                                    {"KIV_HANDOFF_CHILD", "1"}});
  ASSERT_EQ(run.exit.code, 0) << run.err;
  const auto record = wait_for_record();
  ASSERT_TRUE(record.has_value());
  const auto pid = (*record)["pid"].get<pid_t>();

  const auto argv = (*record)["argv"].get<std::vector<std::string>>();
  // The rest of the test indexes these arguments: executable, _psyche-wrapper, id, period in
  // seconds, generation and session name. With no option the period is 1200, and with no earlier
  // status the generation is 1.
  ASSERT_EQ(argv.size(), 6u);
  EXPECT_EQ(argv[0], standin().string());
  EXPECT_EQ(argv[1], "_psyche-wrapper");
  EXPECT_EQ(argv[2], "alpha");
  EXPECT_EQ(argv[3], "1200");
  EXPECT_EQ(argv[4], "1");
  // The name holds the hour and minute of the start, which the test cannot know beforehand, so its
  // shape is matched.
  EXPECT_TRUE(std::regex_match(argv[5], std::regex("alpha-psyche-1-[0-2][0-9]-[0-5][0-9]")))
      << argv[5];

  // A process whose session id equals its own pid leads that session, so the end of the terminal
  // or session that ran the command does not reach it.
  EXPECT_EQ((*record)["sid"].get<pid_t>(), pid) << "not in a session of its own";
  // A further descriptor would be one leaked from the starter. A leaked pipe end, for example,
  // keeps whoever reads that pipe from seeing its end for as long as the wrapper lives.
  EXPECT_EQ((*record)["fds"], nlohmann::json({0, 1, 2}));
  EXPECT_EQ((*record)["stdio"], nlohmann::json({"/dev/null", "/dev/null", "/dev/null"}));
  EXPECT_EQ((*record)["cwd"].get<std::string>(), fs::current_path().string());
  const auto& env = (*record)["env"];
  // All three were set for the command above, so their absence here shows that the start removed
  // them.
  for (const char* name : {"NUQ_WRAPPER_HANDOFF", "KIV_UNDER_WRAPPER", "KIV_HANDOFF_CHILD"}) {
    EXPECT_FALSE(env.contains(name)) << name;
  }
  // A missing variable reads as "", which cannot equal the home, so the comparison also catches a
  // home that was not passed on.
  EXPECT_EQ(env.value("NUQ_HOME", ""), home().string());
  EXPECT_TRUE(alive(pid)) << "the wrapper must outlive live start";

  // The file holds the bare decimal pid; a trailing newline would fail this comparison.
  EXPECT_EQ(read_file(live::start::psyche_wrapper_pid_file("alpha")), std::to_string(pid));
  const auto status = live::context::read_psyche_status("alpha");
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->generation, 1u);
  // The name in the status must be the very one handed to the wrapper. A name computed a second
  // time could differ when the minute turns between the two.
  EXPECT_EQ(status->session_name, argv[5]);
  EXPECT_EQ(run.out, "Started live agent 'alpha': psyche wrapper process " + std::to_string(pid) +
                         ", generation 1, session " + argv[5] +
                         ", pulse every 1200 s.\nNext, stream the Self's perch (in Claude Code, "
                         "under the Monitor tool): kiv poll alpha listen --live\n" +
                         std::string(live::start::MONITOR_REARM_LINE));

  const auto self = common::kivery::read_info("alpha");
  ASSERT_TRUE(self.has_value());
  EXPECT_EQ(self->state, common::types::PerchState::Live);
  EXPECT_TRUE(testing_support::is_ready("alpha"));
  const auto psyche = common::kivery::read_info("alpha-psyche");
  ASSERT_TRUE(psyche.has_value());
  EXPECT_EQ(psyche->state, common::types::PerchState::Psyche);
  EXPECT_EQ(psyche->pid.as_text(), "BUSY");
  EXPECT_TRUE(testing_support::is_ready("alpha-psyche"));

  // The start also enters the agent in the project's id list and marks it as the last one used.
  const auto ids = common::agent_ids::read_project_ids();
  ASSERT_EQ(ids.ids.size(), 1u);
  EXPECT_EQ(ids.ids[0].id, "alpha");
  EXPECT_EQ(ids.last_used, "alpha");
  const auto rows = session_rows("alpha");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_NE(rows[0].find(R"("session_uuid":"uuid-alpha-1")"), std::string::npos) << rows[0];
  EXPECT_NE(rows[0].find(R"("trigger":"boot")"), std::string::npos) << rows[0];

  // A second start finds the wrapper and refuses.
  const auto again = kiv({"live", "start", "alpha"});
  EXPECT_EQ(again.exit.code, 1);
  EXPECT_NE(again.err.find("already has a running psyche wrapper (process " + std::to_string(pid)),
            std::string::npos)
      << again.err;
  // One record means that the refused start did not launch a wrapper first and stop it afterwards.
  EXPECT_EQ(records().size(), 1u);
}

// Another user's process that calls itself our wrapper, for our home and
// under our executable's name, is none of ours: it is not listed, and it
// keeps no one from starting the agent.
TEST_F(LiveStartTest, AnotherUsersProcessUnderTheWrappersNameIsNotOurs) {
  if (!testing_support::running_as_root()) GTEST_SKIP() << "a process of another user needs root";
  // A copy of the stand-in the other user can run, named as ours; with fewer
  // than five arguments it only idles.
  testing_support::TempDir shared;
  // Another user needs read and search permission on the directory to reach the copy inside it.
  ASSERT_EQ(::chmod(shared.path().c_str(), 0755), 0);
  const fs::path exe = shared.path() / "kiv";
  fs::copy_file(standin(), exe);
  const std::vector<std::string> args{exe.string(), "_psyche-wrapper", "alpha"};
  const std::vector<std::string> env{"NUQ_HOME=" + home().string(), "STANDIN_LIFETIME_S=60"};
  // The child gives up root before it becomes the copy. It returns 1 if that fails and 127 if the
  // exec fails; in either case the wait below runs out and the test fails.
  testing_support::ForkedChild neighbour([&] {
    if (!testing_support::become_nobody()) return 1;
    std::vector<char*> argv, envp;
    // execve takes pointers to non-const char but does not change the strings, so the cast is
    // harmless. Both arrays must end with a null pointer.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    ::execve(exe.c_str(), argv.data(), envp.data());
    return 127;
  });
  const auto pid = static_cast<std::uint32_t>(neighbour.pid());
  // Until its exec the child is a copy of this test, with the test's command line and at first its
  // owner. Looking for a wrapper sooner could find nothing for the wrong reason, so the new
  // arguments and the new owner are both awaited.
  ASSERT_TRUE(testing_support::eventually([&] {
    return common::process::command_line_of(pid) == args &&
           common::process::owner_of(pid) == testing_support::NOBODY_UID;
  }));

  // The neighbour has to be passed over in three places: the finder, the list command and the
  // check that start makes before it launches a wrapper.
  EXPECT_EQ(live::wrapper_finder::find_wrapper("alpha"), std::nullopt);
  const auto listed = kiv({"live", "list-psyches"});
  EXPECT_EQ(listed.out.find(std::to_string(pid)), std::string::npos) << listed.out;
  const auto run = kiv({"live", "start", "alpha"},
                       {{"STANDIN_PUBLISH_MS", "0"}, {"STANDIN_SESSION_UUID", "uuid-alpha-1"}});
  EXPECT_EQ(run.exit.code, 0) << run.err;
  EXPECT_EQ(run.err.find("already has a running psyche wrapper"), std::string::npos) << run.err;
  ASSERT_TRUE(wait_for_record().has_value());
}

TEST_F(LiveStartTest, BootRowFollowsTheSealOfTheEarlierGeneration) {
  // Sets up what an earlier run leaves behind: a status at generation 3, a session row and a
  // wrapper log.
  live::context::write_psyche_status("alpha", {3, "alpha-psyche-3-00-00", "x"});
  ASSERT_TRUE(common::tracked::append_session_entry("alpha", "old-session", "pulse").ok());
  write_file(common::kivery::nuq_home() / "logs" / "alpha" / "wrapper.log", "last run\n");

  // Published as soon as the stand-in runs (see above).
  const auto run = kiv({"live", "start", "alpha", "--period", "120"},
                       {{"STANDIN_PUBLISH_MS", "0"}, {"STANDIN_SESSION_UUID", "new-session"}});
  ASSERT_EQ(run.exit.code, 0) << run.err;

  // The old row has gone into the sealed commit, so the file in use starts over with the boot row
  // alone.
  const auto rows = session_rows("alpha");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_NE(rows[0].find("new-session"), std::string::npos);
  EXPECT_NE(rows[0].find(R"("trigger":"boot")"), std::string::npos);
  const auto log = subjects("a-alpha");
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front(), "sessions: alpha seal gen 3");
  // Reads the log as committed on the agent's branch. The seal has to come before the boot row is
  // written; the other way round the new session would be sealed into generation 3.
  const std::string sealed = in_seed({"show", "a-alpha:sessions.log"});
  EXPECT_NE(sealed.find("old-session"), std::string::npos);
  EXPECT_EQ(sealed.find("new-session"), std::string::npos);

  const auto status = live::context::read_psyche_status("alpha");
  ASSERT_TRUE(status.has_value());
  // The stored generation 3 is raised by one, and the wrapper is told the same number in its
  // arguments.
  EXPECT_EQ(status->generation, 4u);
  EXPECT_EQ((*wait_for_record())["argv"][3], "120");
  EXPECT_EQ((*wait_for_record())["argv"][4], "4");
  // The last run's log is kept aside for the new one.
  EXPECT_EQ(read_file(common::kivery::nuq_home() / "logs" / "alpha" / "previous" / "wrapper.log"),
            "last run\n");
}

TEST_F(LiveStartTest, AStaleOrMissingSessionYieldsNoBootRow) {
  // An earlier run's state is already there when the start begins to look. Taking it for the new
  // wrapper's would log a session that is over, so it has to count as missing.
  ASSERT_TRUE(
      common::wrapper_state::write_wrapper_state("alpha-psyche", {"stale-session", 1, 1714000000})
          .ok());
  const auto run = kiv({"live", "start", "alpha"});  // the stand-in never publishes
  // The wait for the session ends after 2000 ms and costs just the row: the agent is started, with
  // a warning on stderr and exit code 0.
  ASSERT_EQ(run.exit.code, 0) << run.err;
  EXPECT_NE(run.err.find("WARNING: wrapper-state.json missing or empty session_uuid for alpha "
                         "after 2000ms; skipping boot row"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(read_file(agent("alpha") / "sessions.log").find("stale-session"), std::string::npos);
  EXPECT_TRUE(session_rows("alpha").empty());
}

// A wrapper that ends at once must leave nothing that looks like a running agent: no ready psyche
// perch, no pid file and no status. Without a status the failed try also uses up no generation.
TEST_F(LiveStartTest, AWrapperThatEndsFailsTheStart) {
  const auto run = kiv({"live", "start", "alpha"}, {{"STANDIN_EXIT", "1"}});
  EXPECT_EQ(run.exit.code, 1);
  EXPECT_NE(run.err.find("ended right after its start"), std::string::npos) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_FALSE(testing_support::is_ready("alpha-psyche"));
  EXPECT_FALSE(fs::exists(live::start::psyche_wrapper_pid_file("alpha")));
  EXPECT_FALSE(live::context::read_psyche_status("alpha").has_value());
}

// The wrapper of this build, with no claude on PATH: its first turn cannot
// start, so the start fails with the cause and what to do, and leaves no
// wrapper running.
TEST_F(LiveStartTest, WithoutClaudeTheStartFailsNamingTheCauseAndStopsTheWrapper) {
  // The PATH given to the command below holds exactly these two directories, so a claude in either
  // of them would let the turn start.
  if (fs::exists("/usr/bin/claude") || fs::exists("/bin/claude")) {
    GTEST_SKIP() << "a claude on the system PATH";
  }
  env_.unset("KIV_TEST_PSYCHE_WRAPPER_EXE");
  const auto run = kiv({"live", "start", "alpha"}, {{"PATH", "/usr/bin:/bin"}});
  // The wrappers of this test's home (other tests may run an "alpha" too).
  const std::string home_entry = "NUQ_HOME=" + common::kivery::nuq_home().string();
  // Finds wrappers by their arguments and then by the home in their environment. The size is
  // checked first because most processes have fewer arguments or other ones, and args[2] must
  // exist before it is read. The home entry is captured by value, so the copy in the guard below
  // stands on its own.
  const auto wrappers = [home_entry] {
    std::vector<std::uint32_t> found;
    for (const auto pid : common::process::all_pids()) {
      const auto args = common::process::command_line_of(pid);
      if (args.size() < 3 || args[1] != "_psyche-wrapper" || args[2] != "alpha") continue;
      if (testing_support::environment_holds(pid, home_entry)) found.push_back(pid);
    }
    return found;
  };
  // The destructor lists the wrappers afresh when the test ends, however it ends, and kills what
  // is left, so a failing start leaves no process behind on the machine.
  struct KillOnExit {
    std::function<std::vector<std::uint32_t>()> list;
    ~KillOnExit() {
      for (const auto pid : list()) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
  } guard{wrappers};
  EXPECT_EQ(run.exit.code, 1) << run.out;
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("kiv: live start: the psyche of 'alpha' cannot run its turns: cannot "
                         "start 'claude': "),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("To fix: put Claude Code's 'claude' on the PATH that kiv runs with, "
                         "then run: kiv live revive alpha. The psyche is stopped.\n"),
            std::string::npos)
      << run.err;
  // The failed start takes back the psyche's perch and status, as it does for a wrapper that ends
  // by itself.
  EXPECT_FALSE(testing_support::is_ready("alpha-psyche"));
  EXPECT_FALSE(live::context::read_psyche_status("alpha").has_value());
  // A stopped process may take a moment to leave the process list, so its absence is polled for.
  EXPECT_TRUE(testing_support::eventually([&] { return wrappers().empty(); }));
}

// Three starts race for the same id. Checking for a wrapper and launching one must act as a single
// step, or two of them could both find none and both launch.
TEST_F(LiveStartTest, ConcurrentStartsStartOneWrapper) {
  std::vector<std::unique_ptr<ChildProcess>> starts;
  for (int i = 0; i < 3; ++i) {
    ChildSpec spec;
    spec.program = testing_support::kiv_exe();
    spec.args = {"live", "start", "alpha"};
    spec.set_env = {{"STANDIN_PUBLISH_MS", "100"}};
    // The child starts running when it is constructed, so all three are under way before the first
    // finish() below waits for one.
    starts.push_back(std::make_unique<ChildProcess>(spec));
  }
  int started = 0, refused = 0;
  for (auto& start : starts) {
    const auto end = start->finish();
    ASSERT_TRUE(end.has_value());
    if (end->code == 0) ++started;
    // The refusal text is checked as well as the code, so a start that failed for another reason
    // is not counted. One started and two refused then account for all three.
    if (end->code == 1 &&
        start->err().find("already has a running psyche wrapper") != std::string::npos) {
      ++refused;
    }
  }
  EXPECT_EQ(started, 1);
  EXPECT_EQ(refused, 2);
  EXPECT_EQ(records().size(), 1u);
}

// The start names the Self's next command, through $KIV inside a Claude
// Code session.
TEST_F(LiveStartTest, TheNextStepGoesThroughKivInsideASession) {
  // With KIV set, the next command is printed with the literal text $KIV and not with the path it
  // holds. The second start runs without the variable and spells out kiv.
  const auto found = kiv({"live", "start", "beta"},
                         {{"STANDIN_PUBLISH_MS", "50"}, {"KIV", "/opt/nuq/1.10.20/kiv"}});
  ASSERT_EQ(found.exit.code, 0) << found.err;
  EXPECT_TRUE(found.out.starts_with("Started live agent 'beta': ")) << found.out;
  EXPECT_TRUE(found.out.ends_with(
      "\nNext, stream the Self's perch (in Claude Code, under the Monitor tool): $KIV poll beta "
      "listen --live\n" +
      std::string(live::start::MONITOR_REARM_LINE)))
      << found.out;
  const auto plain = kiv({"live", "start", "gamma"}, {{"STANDIN_PUBLISH_MS", "50"}});
  ASSERT_EQ(plain.exit.code, 0) << plain.err;
  EXPECT_TRUE(plain.out.ends_with("): kiv poll gamma listen --live\n" +
                                  std::string(live::start::MONITOR_REARM_LINE)))
      << plain.out;
  // The client ends a Monitor stream after a few minutes: the Self is told
  // to run the poll again then.
  EXPECT_NE(plain.out.find("Monitor expired"), std::string::npos) << plain.out;
  EXPECT_NE(plain.out.find("run the same poll under the Monitor tool again"), std::string::npos);
}

// A revive under a mistyped id would start a new agent; like reboot, it is
// refused unless the id is or was a live agent.
TEST_F(LiveStartTest, ReviveRefusesAnIdThatNeverWasALiveAgent) {
  // A perch made without a state is a listener, as the check of its record further down confirms.
  testing_support::make_perch({.id = "lis"});
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"nosuch",
       "kiv: live revive: no live agent 'nosuch' has been started; to start one: kiv live start "
       "nosuch\n"},
      {"lis",
       "kiv: live revive: 'lis' is a listener perch, not a live agent; to make it one: kiv live "
       "start lis\n"},
  };
  for (const auto& [id, err] : cases) {
    const auto run = kiv({"live", "revive", id});
    EXPECT_EQ(run.exit.code, 1) << id;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, err);
  }
  EXPECT_TRUE(records().empty());
  // A refused revive must not create a perch for the mistyped id, nor one for its psyche.
  EXPECT_FALSE(fs::exists(common::kivery::perch_dir("nosuch")));
  EXPECT_FALSE(fs::exists(common::kivery::perch_dir("nosuch-psyche")));
  EXPECT_EQ(common::kivery::read_info("lis")->state, common::types::PerchState::Listener);
  // This has to be checked before the start below, since a successful start enters its agent in
  // the project's list.
  EXPECT_FALSE(fs::exists(fs::current_path() / ".claude" / "LIVE_AGENT_IDS.json"));

  // A live agent whose wrapper is gone is revived.
  ASSERT_EQ(kiv({"live", "start", "alpha"}, {{"STANDIN_PUBLISH_MS", "50"}}).exit.code, 0);
  // Stopping ends the wrapper but leaves the traces that show alpha was a live agent, and these
  // are what revive asks for.
  ASSERT_EQ(kiv({"live", "stop", "alpha"}).exit.code, 0);
  const auto revived = kiv({"live", "revive", "alpha"}, {{"STANDIN_PUBLISH_MS", "50"}});
  EXPECT_EQ(revived.exit.code, 0) << revived.err;
}

TEST_F(LiveStartTest, RefusedStartsTouchNothing) {
  // The Self's perch is up under another Claude session: its process runs
  // and is not ours.
  ChildSpec sleeper;
  sleeper.program = "/bin/sleep";
  sleeper.args = {"30"};
  // The sleeping process supplies a pid that is really alive; with a dead one the perch would not
  // count as held.
  ChildProcess other(sleeper);
  auto info = common::types::InfoJson::create(
      "taken", "listen", 0, "other-session", common::types::PerchState::Live,
      static_cast<std::uint32_t>(other.pid()), std::nullopt);
  ASSERT_TRUE(common::kivery::write_info("taken", info).ok());
  // The record alone does not make a perch up; it also needs the ready file.
  write_file(common::kivery::ready_file("taken"), "");

  // Code 2 marks a wrong option and 1 a refusal over the id or its perch. The period is checked
  // first: revive alpha with period 0 gives 2, though alpha was never started, which by itself
  // gives 1.
  const std::vector<std::pair<std::vector<std::string>, int>> cases = {
      {{"live", "start", "taken"}, 1},
      {{"live", "revive", "taken"}, 1},
      {{"live", "start", "alpha", "--period", "0"}, 2},
      {{"live", "revive", "alpha", "--period", "0"}, 2},
      {{"live", "start", "--", "../x"}, 1},
      {{"live", "start", std::string(58, 'a')}, 1},
      {{"live", "start", "alpha-psyche"}, 1},
  };
  for (const auto& [args, code] : cases) {
    const auto run = kiv(args);
    EXPECT_EQ(run.exit.code, code) << args[1] << " " << args.back() << ": " << run.err;
  }
  const auto taken = kiv({"live", "start", "taken"});
  // The refusal names the process that holds the perch and offers a fork under a new id as the way
  // on.
  EXPECT_NE(taken.err.find("is up under another live Claude session (process " +
                           std::to_string(other.pid()) + ")"),
            std::string::npos)
      << taken.err;
  EXPECT_NE(taken.err.find("kiv live fork taken <new_id>"), std::string::npos);
  EXPECT_EQ(kiv({"live", "start", "alpha-psyche"}).err,
            "kiv: live start: 'alpha-psyche' is a psyche's inbox, not an agent id (the psyche of "
            "'alpha'); to start that agent: kiv live start alpha\n");
  // Looked at after all the cases, so one wrapper started by any of them would show up here.
  EXPECT_TRUE(records().empty());
  EXPECT_TRUE(testing_support::is_ready("taken"));
  EXPECT_FALSE(fs::exists(fs::current_path() / ".claude" / "LIVE_AGENT_IDS.json"));
}

TEST_F(LiveStartTest, ARefusalThatNamesAWrapperSaysSo) {
  ASSERT_EQ(kiv({"live", "start", "alpha"}, {{"STANDIN_PUBLISH_MS", "50"}}).exit.code, 0);
  const auto wrapper = (*wait_for_record())["pid"].get<pid_t>();
  // A perch held by that wrapper's process rather than a Claude session.
  auto info = common::types::InfoJson::create("held", "listen", 0, "other-session",
                                              common::types::PerchState::Live,
                                              static_cast<std::uint32_t>(wrapper), std::nullopt);
  ASSERT_TRUE(common::kivery::write_info("held", info).ok());
  write_file(common::kivery::ready_file("held"), "");

  const auto run = kiv({"live", "start", "held"});
  EXPECT_EQ(run.exit.code, 1);
  EXPECT_EQ(run.err, "kiv: live start: 'held' is up under the psyche wrapper of 'alpha' (process " +
                         std::to_string(wrapper) + "), not a Claude session; choose another id\n");
  // The one record is alpha's; the start of held launched nothing.
  EXPECT_EQ(records().size(), 1u);
}

}  // namespace
