// The wrapper's handoff end to end: real wrappers run from copied builds in
// a plugin layout (<root>/plugins/nuq/<version>/kiv), Claude Code's
// installed-plugins record names the newer one, the stand-in `claude` plays
// the psyche. Builds are made by copying the built kiv, never by linking (a
// link reaches the running file itself, rightly no handoff). Every wrapper
// and successor still running is killed, with its group, when a test ends.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "common/home/kivery.h"
#include "common/home/perch.h"
#include "common/home/types.h"
#include "common/messaging/registry.h"
#include "common/platform/file_identity.h"
#include "common/platform/process.h"
#include "common/process/process_tree.h"
#include "common/wrapper_shared/handoff.h"
#include "common/wrapper_shared/wrapper_state.h"
#include "live/start.h"
#include "live/wrapper/handoff.h"
#include "live/wrapper/lifecycle.h"
#include "live/wrapper/loop.h"
#include "live/wrapper/production.h"
#include "live/wrapper_finder.h"
#include "support/child_process.h"
#include "support/fake_claude.h"
#include "support/temp_home.h"
#include "support/watch_signs.h"

namespace fs = std::filesystem;
using namespace live::wrapper;
using namespace std::chrono_literals;
using nlohmann::ordered_json;
using testing_support::ChildProcess;
using testing_support::ChildSpec;
using testing_support::eventually;
using testing_support::FakeClaude;
using testing_support::read_file;
using testing_support::run_kiv;
using testing_support::write_file;

namespace {

constexpr const char* kSelfSession = "0a1b2c3d-1111-4222-8333-444455556666";

class HandoffEndToEndTest : public testing_support::TempHomeTest {
 protected:
  HandoffEndToEndTest() : fake_(root()) {
    for (const char* v : {"KIV_SESSION_ID", "NUQ_WRAPPER_HANDOFF", "KIV_UNDER_WRAPPER",
                          "KIV_HANDOFF_CHILD", "KIV_TEST_HANDOFF_EXE"}) {
      env_.unset(v);
    }
    env_.set("BROKEN_BUILD_LOG", broken_log().string());
    // The Self lives as long as this test.
    auto info = common::types::InfoJson::create("t", "live", common::process::current_pid(),
                                                kSelfSession, common::types::PerchState::Live,
                                                std::nullopt, root().string());
    EXPECT_TRUE(common::kivery::write_info("t", info).ok());
    EXPECT_TRUE(common::kivery::write_ready_file("t").ok());
    EXPECT_TRUE(common::kivery::write_ready_file("t-psyche").ok());
    fake_.queue_default({{"stdout", FakeClaude::json_result("Noted.")}});
  }

  ~HandoffEndToEndTest() override {
    // A wrapper, with its inner poll and turns; then every successor the
    // pid file came to name (each leads its own session).
    if (wrapper_) end_tree(static_cast<std::uint32_t>(wrapper_->pid()));
    wrapper_.reset();
    for (int i = 0; i < 3; ++i) {
      const auto pid = live::wrapper_finder::read_pid_file("t");
      if (!pid || *pid == common::process::current_pid()) break;
      const auto exe = common::process::exe_path_of(*pid);
      if (!exe || common::process::executable_name(*exe) != "kiv") break;
      end_tree(*pid);
    }
    std::error_code ec;
    fs::remove(common::kivery::ready_file("t-psyche"), ec);
    if (loop_.joinable()) loop_.join();
  }

  static void end_tree(std::uint32_t pid) {
    const auto root = common::process_tree::identify(pid);
    if (!root) return;
    auto all = common::process_tree::descendants_of(*root);
    all.insert(all.begin(), *root);
    common::process_tree::end_processes(all, 0ms);
  }

  fs::path version_dir(const std::string& v) const { return root() / "plugins" / "nuq" / v; }
  fs::path broken_log() const { return root() / "broken.log"; }

  // Installs `source` as the build `version`; answers its executable.
  fs::path install(const std::string& version,
                   const fs::path& source = testing_support::kiv_exe()) {
    const fs::path dir = version_dir(version);
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms(0755));
    const fs::path staged = dir / ".kiv.staged";
    fs::copy_file(source, staged, fs::copy_options::overwrite_existing);
    fs::permissions(staged, fs::perms(0755));
    fs::rename(staged, dir / "kiv");  // over a running file too
    return dir / "kiv";
  }

  void write_record(const fs::path& install_dir, const std::string& version) {
    const ordered_json record = {
        {"version", 2},
        {"plugins",
         {{"nuq@vantor",
           ordered_json::array({{{"installPath", install_dir.string()}, {"version", version}}})}}}};
    const fs::path path = root() / "claude" / "plugins" / "installed_plugins.json";
    write_file(path.string() + ".tmp", record.dump());
    fs::rename(path.string() + ".tmp", path);
  }

  // Starts the wrapper from `exe` as a child of the test.
  void start_wrapper(const fs::path& exe) {
    ChildSpec spec;
    spec.program = exe;
    spec.args = {"_psyche-wrapper", "t", "3600", "2", "t-psyche-2-00-00"};
    wrapper_ = std::make_unique<ChildProcess>(spec);
  }

  bool poll_listening() {
    return common::registry::lookup_address("t-psyche", common::kivery::kivery_dir()).has_value();
  }

  bool call_done(int n) {
    return eventually([&] { return fake_.call_count() >= n && fake_.call(n).done; });
  }

  // Sends `body` to the psyche once a poll listens; answers the run count
  // the turn will have.
  void send_when_listening(const std::string& body) {
    ASSERT_TRUE(eventually([&] { return poll_listening(); }));
    const auto sent = run_kiv({"send", "t-psyche", "alice"}, body);
    ASSERT_EQ(sent.exit.code, 0) << sent.err;
  }

  std::string log_text() const { return read_file(wrapper_log_path("t")); }

  // The session the wrapper started fresh (run 1 of the stand-in).
  std::string fresh_session() {
    EXPECT_TRUE(call_done(1));
    EXPECT_EQ(fake_.call(1).args()[1], "--session-id");
    return fake_.call(1).args()[2];
  }

  // After a handoff: the successor named by the pid file, running `exe`.
  std::uint32_t successor_running(const fs::path& exe, std::uint32_t old_pid) {
    const auto pid = live::wrapper_finder::read_pid_file("t");
    EXPECT_TRUE(pid.has_value());
    if (!pid) return 0;
    EXPECT_NE(*pid, old_pid);
    EXPECT_TRUE(common::process::is_alive(*pid));
    EXPECT_EQ(common::process::exe_path_of(*pid), exe);
    const auto args = common::process::command_line_of(*pid);
    EXPECT_EQ(
        std::vector<std::string>(args.begin() + std::min<std::size_t>(1, args.size()), args.end()),
        (std::vector<std::string>{"_psyche-wrapper", "t", "3600", "2", "t-psyche-2-00-00"}));
    return *pid;
  }

  // The session goes on: a message gets a turn that resumes `session`.
  void next_turn_resumes(int run, const std::string& session) {
    send_when_listening("again");
    ASSERT_TRUE(call_done(run));
    EXPECT_EQ(fake_.call(run).args()[1], "--resume");
    EXPECT_EQ(fake_.call(run).args()[2], session);
    EXPECT_EQ(fake_.call_count(), run);  // no fresh session on the way
  }

  FakeClaude fake_;
  std::unique_ptr<ChildProcess> wrapper_;
  std::thread loop_;
};

TEST_F(HandoffEndToEndTest, ARunningWrapperMovesToANewerBuildWithItsSession) {
  const fs::path old_exe = install("1.10.20");
  const fs::path new_exe = install("1.10.21");
  start_wrapper(old_exe);
  const auto old_pid = static_cast<std::uint32_t>(wrapper_->pid());
  const std::string session = fresh_session();
  // Installed while the inner poll waits: the next round's own check finds it.
  ASSERT_TRUE(eventually([&] { return poll_listening(); }));
  write_record(version_dir("1.10.21"), "1.10.21");
  send_when_listening("ping");
  ASSERT_TRUE(call_done(2));

  const auto end = wrapper_->finish();
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(end->exited);
  EXPECT_EQ(end->code, 0);
  successor_running(new_exe, old_pid);
  const auto handed = common::wrapper_state::read_wrapper_state("t-psyche");
  ASSERT_TRUE(handed.has_value());
  EXPECT_EQ(handed->session_uuid, session);
  EXPECT_EQ(handed->gen, 2u);
  EXPECT_TRUE(fs::exists(common::kivery::ready_file("t-psyche")));
  const std::string log = log_text();
  EXPECT_NE(log.find("HANDOFF wrapper: new target=" + new_exe.string()), std::string::npos);
  EXPECT_NE(log.find("HANDOFF: skipping init_session, rehydrated from wrapper-state.json"),
            std::string::npos)
      << log;

  next_turn_resumes(3, session);
}

TEST_F(HandoffEndToEndTest, AWrapperWhoseFileWasRenamedOverHandsOverToTheNewFile) {
  const fs::path exe = install("1.10.20");
  start_wrapper(exe);
  const auto old_pid = static_cast<std::uint32_t>(wrapper_->pid());
  const std::string session = fresh_session();
  ASSERT_TRUE(eventually([&] { return poll_listening(); }));

  // A newer build renamed over our own path: our link now reads "(deleted)".
  install("1.10.20");
  const auto link = common::process::exe_path_of(old_pid);
  ASSERT_TRUE(link.has_value());
  EXPECT_TRUE(link->string().ends_with(" (deleted)")) << link->string();
  write_record(version_dir("1.10.20"), "1.10.21");

  send_when_listening("ping");
  const auto end = wrapper_->finish();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->code, 0);
  successor_running(exe, old_pid);
  next_turn_resumes(3, session);
}

TEST_F(HandoffEndToEndTest, ABuildThatCrashesAtStartIsNotRetriedWithinItsBackoff) {
  const fs::path exe = install("1.10.20");
  install("1.10.21", testing_support::fakes_dir() / "broken_build");
  start_wrapper(exe);
  const auto old_pid = static_cast<std::uint32_t>(wrapper_->pid());
  const std::string session = fresh_session();

  write_record(version_dir("1.10.21"), "1.10.21");
  send_when_listening("ping");
  ASSERT_TRUE(call_done(2));
  ASSERT_TRUE(eventually([&] {
    return log_text().find("HANDOFF wrapper: successor did not take over, continuing as self") !=
           std::string::npos;
  }));
  // The wrapper goes on as itself, psyche and session unchanged; its inner
  // polls defer to it, and it leaves the build alone.
  for (int run = 3; run <= 4; ++run) next_turn_resumes(run, session);
  EXPECT_TRUE(common::process::is_alive(old_pid));
  EXPECT_EQ(live::wrapper_finder::read_pid_file("t"), old_pid);
  EXPECT_EQ(common::wrapper_state::read_wrapper_state("t-psyche")->session_uuid, session);
  const std::string started = read_file(broken_log());
  EXPECT_EQ(std::count(started.begin(), started.end(), '\n'), 1) << started;
  EXPECT_NE(started.find(" _psyche-wrapper t 3600 2 t-psyche-2-00-00"), std::string::npos);
  EXPECT_NE(log_text().find("HANDOFF wrapper: skipping " + version_dir("1.10.21").string() +
                            "/kiv for 600s"),
            std::string::npos);
}

// The Spine and its Touch watch the real wrapper: only a wrapper that died
// is reported, never one that handed over or signed off.
class SpineWatchTest : public HandoffEndToEndTest {
 protected:
  SpineWatchTest() { env_.set("KIV_TEST_TOUCH_INTERVAL_MS", "100"); }
  ~SpineWatchTest() override {
    (void)run_kiv({"stop", "sp"});
    for (const char* command : {"_spine-wrapper", "_touch-wrapper"}) {
      for (const auto pid : hidden(command)) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
    end_all(leftovers_);
  }

  // The processes of this test's home running `kiv <command> ...`.
  std::vector<std::uint32_t> hidden(std::string_view command) const {
    std::vector<std::uint32_t> found;
    const std::string ours = "NUQ_HOME=" + home().string();
    for (const auto pid : common::process::all_pids()) {
      const auto args = common::process::command_line_of(pid);
      if (args.size() < 2 || args[1] != command || !common::process::is_alive(pid)) continue;
      if (testing_support::environment_holds(pid, ours)) found.push_back(pid);
    }
    return found;
  }

  static void end_all(const std::vector<common::process_tree::ProcessIdentity>& processes) {
    common::process_tree::end_processes(processes, 0ms);
  }

  void boot_spine() {
    const auto boot = run_kiv({"live", "boot-spine", "sp"});
    ASSERT_EQ(boot.exit.code, 0) << boot.err;
    ASSERT_TRUE(eventually([&] { return hidden("_touch-wrapper").size() == 1; }));
  }

  fs::path touch_log_path() const { return home() / "logs" / "sp-touch" / "touch.log"; }
  std::string touch_log() const { return read_file(touch_log_path()); }

  std::size_t reports() const {
    const std::string log = touch_log();
    std::size_t n = 0;
    const std::string needle = "reported PSYCHE_DEAD: t-psyche";
    for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  }

  // Returns once the Touch has made two more whole checks, in which it
  // judged t-psyche (whose id sorts before every canary's).
  void let_the_touch_look() {
    ASSERT_TRUE(testing_support::touch_checked_twice_since(
        touch_log_path(), "zz-canary-" + std::to_string(++canaries_)))
        << touch_log();
  }
  int canaries_ = 0;

  std::vector<common::process_tree::ProcessIdentity> leftovers_;
};

TEST_F(SpineWatchTest, AKilledWrapperIsReportedOnce) {
  start_wrapper(install("1.10.20"));
  fresh_session();
  ASSERT_TRUE(eventually([&] { return poll_listening(); }));
  boot_spine();
  let_the_touch_look();
  EXPECT_EQ(reports(), 0u) << touch_log();

  const auto wrapper = common::process_tree::identify(static_cast<std::uint32_t>(wrapper_->pid()));
  ASSERT_TRUE(wrapper.has_value());
  leftovers_ = common::process_tree::descendants_of(*wrapper);  // its inner poll lives on
  ASSERT_TRUE(wrapper_->send_signal(SIGKILL));
  ASSERT_TRUE(eventually([&] { return reports() == 1; })) << touch_log();
  let_the_touch_look();
  EXPECT_EQ(reports(), 1u) << touch_log();
}

TEST_F(SpineWatchTest, AHandoffAndASignoffAreNoDeaths) {
  start_wrapper(install("1.10.20"));
  install("1.10.21");
  fresh_session();
  ASSERT_TRUE(eventually([&] { return poll_listening(); }));
  boot_spine();

  write_record(version_dir("1.10.21"), "1.10.21");
  send_when_listening("ping");
  const auto end = wrapper_->finish();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->code, 0);
  const auto successor = successor_running(version_dir("1.10.21") / "kiv",
                                           static_cast<std::uint32_t>(wrapper_->pid()));
  let_the_touch_look();
  EXPECT_EQ(reports(), 0u) << touch_log();

  // The Self signs off: the successor's final turn, then its normal end.
  ASSERT_TRUE(eventually([&] { return poll_listening(); }));
  ASSERT_TRUE(run_kiv({"send", "t-psyche", "t"},
                      std::string("<EVENT type=\"init_signoff\" timestamp=\"x\">Signoff "
                                  "initiated by Self</EVENT>"))
                  .exit.code == 0);
  ASSERT_TRUE(eventually([&] { return !common::process::is_alive(successor); }));
  EXPECT_FALSE(fs::exists(common::kivery::ready_file("t-psyche")));
  let_the_touch_look();
  EXPECT_EQ(reports(), 0u) << touch_log();
  EXPECT_NE(log_text().find("Final psyche invocation complete, wrapper exiting"),
            std::string::npos);
}

// The loop's own check of a round misses the build here, so the handoff
// comes only through the inner poll's deferral (exit 2), as when the build
// is installed between the two checks; the poll is the real old build.
class DeferOnlyCollaborators : public ProductionCollaborators {
 public:
  struct HandedOver {};

  DeferOnlyCollaborators(const fs::path& record, const fs::path& exe)
      : ProductionCollaborators(TurnSettings::standard(), standard_detached_start()),
        record_(record),
        exe_(exe) {}

  std::optional<PollOutput> run_inner_poll(WrapperState& state, bool as_handoff_child) override {
    auto polled = ProductionCollaborators::run_inner_poll(state, as_handoff_child);
    deferred_ = polled && polled->exit_code == common::handoff::HANDOFF_DEFER_EXIT_CODE;
    return polled;
  }

  std::optional<fs::path> handoff_available() override {
    if (!deferred_) return std::nullopt;
    // The rule as the old build sees it.
    const auto build = common::handoff::newer_build_from(
        record_, common::file_identity::identity_of(exe_).value(), "kiv");
    if (!build) return std::nullopt;
    return build->exe;
  }

  void perform_wrapper_handoff(WrapperState& state, const fs::path& target) override {
    if (hand_over(state, target, backoff_, HandoffWorld::standard()) == HandoffResult::HandedOver) {
      throw HandedOver{};  // where the process would end
    }
  }

 private:
  fs::path record_;
  fs::path exe_;
  bool deferred_ = false;
  HandoffBackoff backoff_;
};

TEST_F(HandoffEndToEndTest, TheInnerPollsDeferralLeadsToTheSameHandoff) {
  const fs::path old_exe = install("1.10.20");
  const fs::path new_exe = install("1.10.21");
  write_record(version_dir("1.10.21"), "1.10.21");
  bool handed_over = false;
  loop_ = std::thread([&] {
    WrapperState state = new_state("t", 3600, 2, "t-psyche-2-00-00");
    state.exe = old_exe;
    ASSERT_TRUE(write_pid_file(state).ok());
    DeferOnlyCollaborators collaborators(root() / "claude" / "plugins" / "installed_plugins.json",
                                         old_exe);
    try {
      run(state, collaborators);
    } catch (const DeferOnlyCollaborators::HandedOver&) {
      handed_over = true;
    }
  });
  const std::string session = fresh_session();
  loop_.join();
  ASSERT_TRUE(handed_over) << log_text();
  const std::string log = log_text();
  EXPECT_NE(log.find("poll signaled HANDOFF_DEFER (exit=2)"), std::string::npos);
  EXPECT_NE(log.find("HANDOFF wrapper (from defer): target=" + new_exe.string()),
            std::string::npos);
  successor_running(new_exe, common::process::current_pid());
  EXPECT_EQ(common::wrapper_state::read_wrapper_state("t-psyche")->session_uuid, session);
  EXPECT_TRUE(fs::exists(common::kivery::ready_file("t-psyche")));
  next_turn_resumes(2, session);
}

}  // namespace
