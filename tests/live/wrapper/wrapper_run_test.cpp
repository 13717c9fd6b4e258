// The whole wrapper with its production collaborators: the loop runs in a
// thread of the test against the real `kiv poll` of the psyche's perch, the
// stand-in `claude`, real sends and file drops, and the real detached
// `kiv _echo-commune`.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>

#include "common/home/kivery.h"
#include "common/home/perch.h"
#include "common/home/types.h"
#include "common/messaging/registry.h"
#include "common/messaging/spool.h"
#include "common/platform/process.h"
#include "kiv/event_envelope.h"
#include "kiv/send.h"
#include "live/wrapper/lifecycle.h"
#include "live/wrapper/loop.h"
#include "live/wrapper/production.h"
#include "support/child_process.h"
#include "support/fake_claude.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using namespace live::wrapper;
using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::eventually;
using testing_support::FakeClaude;
using testing_support::read_file;
using testing_support::write_file;

namespace {

constexpr const char* kSelfSession = "0a1b2c3d-1111-4222-8333-444455556666";

class WrapperRunTest : public testing_support::TempHomeTest {
 protected:
  WrapperRunTest() : fake_(root()) {
    env_.unset("KIV_SESSION_ID");
    env_.unset("NUQ_WRAPPER_HANDOFF");
    env_.unset("KIV_TEST_HANDOFF_EXE");
    project_ = root() / "proj";
    fs::create_directories(project_ / ".claude");
    auto info = common::types::InfoJson::create("t", "live", common::process::current_pid(),
                                                kSelfSession, common::types::PerchState::Live,
                                                std::nullopt, project_.string());
    EXPECT_TRUE(common::kivery::write_info("t", info).ok());
    // The Self is up as long as the test: no orphan teardown.
    EXPECT_TRUE(common::kivery::write_ready_file("t").ok());
    EXPECT_TRUE(common::kivery::write_ready_file("t-psyche").ok());
    fake_.queue_default({{"stdout", FakeClaude::json_result("Noted.")}});
  }

  ~WrapperRunTest() override {
    // On every path out: take the psyche down so the loop ends, then wait.
    std::error_code ec;
    fs::remove(common::kivery::ready_file("t-psyche"), ec);
    if (loop_.joinable()) loop_.join();
  }

  void start_wrapper() {
    state_ = new_state("t", 3600, 2, "t-psyche-2-00-00");
    state_.exe = testing_support::kiv_exe();  // not this test program
    TurnSettings settings = TurnSettings::standard();
    settings.limit = 30s;
    loop_ = std::thread([this, settings] {
      ProductionCollaborators collaborators(settings, standard_detached_start());
      end_ = run(state_, collaborators);
    });
  }

  bool poll_listening() {
    return common::registry::lookup_address("t-psyche", common::kivery::kivery_dir()).has_value();
  }

  // Waits until run `n` of the stand-in has finished.
  bool call_done(int n) {
    return eventually([&] { return fake_.call_count() >= n && fake_.call(n).done; });
  }

  std::vector<common::spool::SpoolRow> spooled(const std::string& id) {
    auto rows = common::spool::peek_all(id, common::kivery::kivery_dir());
    return rows.ok() ? *rows : std::vector<common::spool::SpoolRow>{};
  }

  std::string log_text() const { return read_file(wrapper_log_path("t")); }

  FakeClaude fake_;
  fs::path project_;
  WrapperState state_;
  std::thread loop_;
  std::optional<LoopEnd> end_;
};

TEST_F(WrapperRunTest, MessagesDropsEchoCommunesAndTheSignoffTakeTheirRoads) {
  start_wrapper();

  // The fresh session: psyche.md, and its id published at once.
  ASSERT_TRUE(call_done(1));
  EXPECT_EQ(fake_.call(1).args()[1], "--session-id");
  const std::string session = fake_.call(1).args()[2];
  ASSERT_TRUE(eventually([&] { return poll_listening(); }));

  // A message gets a turn; its REPLY reaches the sender.
  fake_.queue(2, {{"stdout", FakeClaude::json_result("[REPLY]pong[/REPLY]")}});
  const auto sent = testing_support::run_kiv({"send", "t-psyche", "alice"}, "ping");
  ASSERT_EQ(sent.exit.code, 0) << sent.err;
  ASSERT_TRUE(call_done(2));
  EXPECT_EQ(fake_.call(2).args()[2], session);
  EXPECT_NE(
      fake_.call(2).stdin_text.value_or("").find("<EVENT type=\"msg\" from=\"alice\">ping</EVENT>"),
      std::string::npos);
  ASSERT_TRUE(eventually([&] { return !spooled("alice").empty(); }));
  EXPECT_EQ(spooled("alice")[0].body, "pong");
  EXPECT_EQ(spooled("alice")[0].from_id, "t-psyche");

  // A commune drop, announced as the Self's poll announces it, is consumed.
  const fs::path drop = project_ / ".claude" / "t-commune.md";
  write_file(drop, "decided to split the parser");
  ASSERT_TRUE(eventually([&] { return poll_listening(); }));
  ASSERT_TRUE(
      kiv::send::deliver_body("t-psyche", "t",
                              kiv::poll::compose_file_drop_event("commune", drop.string(), "t"))
          .ok());
  ASSERT_TRUE(call_done(3));
  EXPECT_NE(fake_.call(3).stdin_text.value_or("").find(">decided to split the parser</EVENT>"),
            std::string::npos);
  ASSERT_TRUE(eventually([&] { return !fs::exists(drop); }));

  // FIRE_ECHO_COMMUNE_NOW from the Self starts a forced echo commune that
  // briefs the psyche and the Self from the Self's transcript.
  const fs::path transcript = root() / "claude" / "projects" /
                              common::kivery::encode_project_path(project_) /
                              (std::string(kSelfSession) + ".jsonl");
  write_file(transcript, json{{"type", "user"},
                              {"timestamp", "2026-01-01T00:00:00Z"},
                              {"message", {{"content", "please split the parser"}}}}
                                 .dump() +
                             "\n");
  fake_.queue(4,
              {{"stdout", FakeClaude::json_result("[BRIEF]The Self split the parser.[/BRIEF]")}});
  ASSERT_TRUE(eventually([&] { return poll_listening(); }));
  const auto fired = testing_support::run_kiv(
      {"send", "t-psyche", "t"}, std::string("FIRE_ECHO_COMMUNE_NOW prior_session=") +
                                     kSelfSession + " forward_to_self=true source=clear");
  ASSERT_EQ(fired.exit.code, 0) << fired.err;
  ASSERT_TRUE(call_done(4));
  const auto haiku = fake_.call(4).args();
  EXPECT_EQ(haiku[2], "haiku");
  EXPECT_EQ(fake_.call(4).env_value("KIV_ECHO_COMMUNE"), "1");
  // The psyche gets the brief in an ordinary turn; the Self gets it too.
  ASSERT_TRUE(call_done(5));
  EXPECT_NE(
      fake_.call(5).stdin_text.value_or("").find("<EVENT type=\"echo_commune\" from=\"t-psyche\""),
      std::string::npos);
  ASSERT_TRUE(eventually([&] { return !spooled("t").empty(); }));
  EXPECT_NE(spooled("t")[0].body.find(">The Self split the parser.</EVENT>"), std::string::npos);
  const std::string log = log_text();
  EXPECT_NE(log.find("[FIRE-EC] spawning _echo-commune --force prior_session=" +
                     std::string(kSelfSession) + " forward_to_self=true source=clear"),
            std::string::npos);
  // The echo-commune process notes its end after the deliveries the test
  // has seen, and may not have noted it yet.
  EXPECT_TRUE(eventually([&] {
    return log_text().find("[ECHO-COMMUNE] done: 1 brief(s), 2 delivery(ies)") != std::string::npos;
  })) << log_text();

  // The signoff ends the wrapper after one final turn.
  ASSERT_TRUE(eventually([&] { return poll_listening(); }));
  ASSERT_TRUE(kiv::send::deliver_body(
                  "t-psyche", "t",
                  "<EVENT type=\"init_signoff\" timestamp=\"x\">Signoff initiated by Self</EVENT>")
                  .ok());
  loop_.join();
  ASSERT_TRUE(end_.has_value());
  EXPECT_EQ(*end_, LoopEnd::Signoff);
  EXPECT_EQ(fake_.call_count(), 6);
  EXPECT_FALSE(fs::exists(common::kivery::ready_file("t-psyche")));
  EXPECT_NE(log_text().find("Final psyche invocation complete, wrapper exiting"),
            std::string::npos);
}

}  // namespace
