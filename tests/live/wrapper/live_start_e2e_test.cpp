// A live agent end to end, as an agent runs it: the built kiv starts the real
// psyche wrapper with `live start`, and the stand-in `claude` plays the
// psyche and the echo-commune model. Messages, a commune drop, a forced echo
// commune and the signoff each take their road; the wrapper is killed (with
// its inner poll) on every path out of the test.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "common/home/kivery.h"
#include "common/home/perch.h"
#include "common/messaging/registry.h"
#include "common/messaging/spool.h"
#include "common/platform/process.h"
#include "common/wrapper_shared/wrapper_state.h"
#include "kiv/event_envelope.h"
#include "kiv/send.h"
#include "live/start.h"
#include "live/wrapper_finder.h"
#include "support/child_process.h"
#include "support/fake_claude.h"
#include "support/real_wrapper.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::eventually;
using testing_support::FakeClaude;
using testing_support::read_file;
using testing_support::run_kiv;
using testing_support::write_file;

namespace {

using testing_support::SELF_SESSION;

class LiveStartEndToEndTest : public testing_support::RealWrapperTest {
 protected:
  bool poll_listening() {
    return common::registry::lookup_address("t-psyche", common::kivery::kivery_dir()).has_value();
  }

  std::vector<common::spool::SpoolRow> spooled(const std::string& id) {
    auto rows = common::spool::peek_all(id, common::kivery::kivery_dir());
    return rows.ok() ? *rows : std::vector<common::spool::SpoolRow>{};
  }

  std::uint32_t wrapper_pid_ = 0;
};

TEST_F(LiveStartEndToEndTest, AnAgentLivesFromStartToSignoff) {
  // live start: the real wrapper starts a fresh psyche session and publishes
  // it in time for the boot row.
  const auto started = run_kiv({"live", "start", "t", "--period", "3600"}, std::nullopt,
                               {{"KIV_SESSION_ID", SELF_SESSION}});
  ASSERT_EQ(started.exit.code, 0) << started.err;
  const auto pid = live::wrapper_finder::read_pid_file("t");
  ASSERT_TRUE(pid.has_value());
  wrapper_pid_ = *pid;
  adopt_wrapper(wrapper_pid_);
  ASSERT_TRUE(call_done(1));
  const auto init = fake_.call(1);
  ASSERT_EQ(init.args()[1], "--session-id");
  const std::string session = init.args()[2];
  EXPECT_FALSE(init.env_value("KIV_SESSION_ID").has_value());
  EXPECT_EQ(started.err.find("WARNING"), std::string::npos) << started.err;
  const std::string rows = read_file(agent("t") / "sessions.log");
  EXPECT_NE(rows.find("\"session_uuid\":\"" + session + "\",\"trigger\":\"boot\""),
            std::string::npos)
      << rows;

  // A message to the psyche gets a turn; its REPLY reaches the sender.
  fake_.queue(2, {{"stdout", FakeClaude::json_result("[REPLY]pong[/REPLY]")}});
  ASSERT_TRUE(eventually([&] { return poll_listening(); }));
  const auto sent = run_kiv({"send", "t-psyche", "alice"}, "ping");
  ASSERT_EQ(sent.exit.code, 0) << sent.err;
  ASSERT_TRUE(call_done(2));
  EXPECT_EQ(fake_.call(2).args()[1], "--resume");
  EXPECT_EQ(fake_.call(2).args()[2], session);
  ASSERT_TRUE(eventually([&] { return !spooled("alice").empty(); }));
  EXPECT_EQ(spooled("alice")[0].body, "pong");
  EXPECT_EQ(spooled("alice")[0].from_id, "t-psyche");

  // A commune drop, announced as the Self's poll announces it, is consumed.
  const auto self = common::kivery::read_info("t");
  ASSERT_TRUE(self.has_value() && self->cwd.has_value());
  const fs::path project(*self->cwd);
  const fs::path drop = project / ".claude" / "t-commune.md";
  write_file(drop, "split the parser in two");
  ASSERT_TRUE(
      kiv::send::deliver_body("t-psyche", "t",
                              kiv::poll::compose_file_drop_event("commune", drop.string(), "t"))
          .ok());
  ASSERT_TRUE(call_done(3));
  EXPECT_NE(fake_.call(3).stdin_text.value_or("").find(">split the parser in two</EVENT>"),
            std::string::npos);
  ASSERT_TRUE(eventually([&] { return !fs::exists(drop); }));

  // FIRE_ECHO_COMMUNE_NOW from the Self: `_echo-commune --force
  // --forward-to-self` briefs the psyche and the Self from the transcript.
  write_file(root() / "claude" / "projects" / common::kivery::encode_project_path(project) /
                 (std::string(SELF_SESSION) + ".jsonl"),
             json{{"type", "user"},
                  {"timestamp", "2026-01-01T00:00:00Z"},
                  {"message", {{"content", "please split the parser"}}}}
                     .dump() +
                 "\n");
  fake_.queue(4, {{"stdout", FakeClaude::json_result("[BRIEF]The parser is split.[/BRIEF]")}});
  const auto fired =
      run_kiv({"send", "t-psyche", "t"}, std::string("FIRE_ECHO_COMMUNE_NOW prior_session=") +
                                             SELF_SESSION + " forward_to_self=true source=compact");
  ASSERT_EQ(fired.exit.code, 0) << fired.err;
  ASSERT_TRUE(call_done(4));
  EXPECT_EQ(fake_.call(4).args()[2], "haiku");
  ASSERT_TRUE(call_done(5));  // the psyche's turn on the brief
  EXPECT_NE(
      fake_.call(5).stdin_text.value_or("").find("<EVENT type=\"echo_commune\" from=\"t-psyche\""),
      std::string::npos);
  ASSERT_TRUE(eventually([&] {
    for (const auto& row : spooled("t")) {
      if (row.body.find(">The parser is split.</EVENT>") != std::string::npos) return true;
    }
    return false;
  }));

  // live signoff -m ends the wrapper after one final turn.
  const auto signed_off = run_kiv({"live", "signoff", "t", "--message", "good night"});
  ASSERT_EQ(signed_off.exit.code, 0) << signed_off.err;
  ASSERT_TRUE(call_done(6));
  EXPECT_NE(fake_.call(6).stdin_text.value_or("").find("FINAL COMMUNE:<br>good night"),
            std::string::npos);
  ASSERT_TRUE(eventually([&] { return !common::process::is_alive(wrapper_pid_); }));
  EXPECT_EQ(fake_.call_count(), 6);
  EXPECT_FALSE(fs::exists(live::start::psyche_wrapper_pid_file("t")));
  const std::string log = read_file(common::kivery::nuq_home() / "logs" / "t" / "wrapper.log");
  EXPECT_NE(log.find("Final psyche invocation complete, wrapper exiting"), std::string::npos);
}

// The client retries a refused login for minutes by itself: `live start`
// fails at its first retry event with the client's cause, within its wait,
// announces no agent and leaves neither the wrapper nor the client running.
TEST_F(LiveStartEndToEndTest, TheClientsRetryOfARefusedLoginFailsTheStart) {
  fake_.queue(1, {{"stdout", std::string(R"({"type":"system","subtype":"init"})") + "\n" +
                                 R"({"type":"system","subtype":"api_retry","attempt":1,)"
                                 R"("max_retries":10,"retry_delay_ms":559,"error_status":401,)"
                                 R"("error":"authentication_failed"})" +
                                 "\n"},
                  {"hang", true}});
  const auto started = run_kiv({"live", "start", "t", "--period", "3600"}, std::nullopt,
                               {{"KIV_SESSION_ID", SELF_SESSION}});
  const auto pid = live::wrapper_finder::read_pid_file("t");
  if (pid) adopt_wrapper(*pid);
  EXPECT_EQ(started.exit.code, 1) << started.out << started.err;
  EXPECT_EQ(started.out.find("Started live agent"), std::string::npos) << started.out;
  EXPECT_NE(started.err.find("cannot run its turns: API error 401 authentication_failed"),
            std::string::npos)
      << started.err;
  EXPECT_NE(started.err.find("The psyche is stopped."), std::string::npos) << started.err;
  ASSERT_GE(fake_.call_count(), 1);
  const auto client = fake_.call(1);
  ASSERT_TRUE(client.pid.has_value());
  EXPECT_TRUE(eventually([&] { return !common::process::is_alive(*client.pid); }));
  EXPECT_FALSE(live::wrapper_finder::find_wrapper("t").has_value());
}

// A `live stop` while the start waits for the first turn: the start never
// says Started, fails, and nothing of the agent runs on.
TEST_F(LiveStartEndToEndTest, AStopDuringTheStartsWaitIsNoStart) {
  const fs::path release = root() / "release";
  fake_.queue(1, {{"wait_for", release.string()}, {"stdout", FakeClaude::json_result("Ready.")}});
  testing_support::ChildSpec spec;
  spec.program = testing_support::kiv_exe();
  spec.args = {"live", "start", "t", "--period", "3600"};
  spec.set_env = {{"KIV_SESSION_ID", SELF_SESSION}};
  testing_support::ChildProcess start(spec);
  ASSERT_TRUE(eventually([&] { return fake_.call_count() >= 1 && fake_.call(1).waiting; }));
  // The boot row is the start's last step before it waits for the turn.
  ASSERT_TRUE(eventually([&] {
    return read_file(agent("t") / "sessions.log").find("\"trigger\":\"boot\"") !=
           std::string::npos;
  }));
  const auto pid = live::wrapper_finder::read_pid_file("t");
  ASSERT_TRUE(pid.has_value());
  adopt_wrapper(*pid);

  const auto stopped = run_kiv({"live", "stop", "t"});
  EXPECT_EQ(stopped.exit.code, 0) << stopped.out << stopped.err;
  const auto end = start.finish();
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(end->exited && end->code == 1) << start.out() << start.err();
  EXPECT_EQ(start.out().find("Started live agent"), std::string::npos) << start.out();
  EXPECT_NE(start.err().find("was stopped while the start waited for it"), std::string::npos)
      << start.err();
  EXPECT_TRUE(eventually([&] { return !common::process::is_alive(*pid); }));
  EXPECT_FALSE(live::wrapper_finder::find_wrapper("t").has_value());
}

}  // namespace
