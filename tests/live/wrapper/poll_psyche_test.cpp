// The inner poll as the wrapper starts it: against a recording stand-in
// (its exact argv and environment, what it prints, how it ended) and
// against the real `kiv poll`.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/home/kivery.h"
#include "common/home/perch.h"
#include "common/messaging/registry.h"
#include "common/messaging/spool.h"
#include "common/text/utf8.h"
#include "common/wrapper_shared/taken_inputs.h"
#include "live/wrapper/lifecycle.h"
#include "live/wrapper/loop.h"
#include "support/child_process.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using namespace live::wrapper;
using testing_support::read_file;

namespace {

class PollPsycheTest : public testing_support::TempHomeTest {
 protected:
  PollPsycheTest() {
    for (const char* name : {"KIV_UNDER_WRAPPER", "KIV_HANDOFF_CHILD", "KIV_TEST_HANDOFF_EXE",
                             "PROBE_RECORD", "PROBE_ENV_RECORD", "PROBE_STDOUT", "PROBE_STDERR",
                             "PROBE_EXIT", "PROBE_KILL", "KIV_SESSION_ID"}) {
      env_.unset(name);
    }
    state.self_id = "t";
    state.psyche_id = "t-psyche";
    state.period = 1200;
    state.log_path = root() / "wrapper.log";
    // The stand-in: child_probe under the name "kiv" records and replies.
    stand_in = root() / "bin" / "kiv";
    fs::create_directories(stand_in.parent_path());
    fs::create_symlink(testing_support::fakes_dir() / "child_probe", stand_in);
    env_.set("PROBE_RECORD", (root() / "argv.jsonl").string());
    env_.set("PROBE_ENV_RECORD", (root() / "env.jsonl").string());
  }

  // The inner polls below are the built kiv's, on a psyche perch that is up
  // as `live start` leaves it: an inner poll never brings a perch up.
  void use_real_kiv() {
    state.exe = testing_support::kiv_exe();
    ASSERT_TRUE(common::kivery::write_ready_file(state.psyche_id).ok());
  }

  // The log's lines without their time stamps.
  std::vector<std::string> log_lines() {
    std::vector<std::string> lines;
    std::ifstream in(state.log_path);
    for (std::string line; std::getline(in, line);) {
      lines.push_back(std::regex_replace(line, std::regex(R"(^\[\d\d:\d\d:\d\d\] )"), ""));
    }
    return lines;
  }

  nlohmann::json recorded(const char* file) {
    std::ifstream in(root() / file);
    std::string line;
    std::getline(in, line);
    return nlohmann::json::parse(line);
  }

  // Our environment as "NAME=VALUE" entries.
  static std::multiset<std::string> our_environment() {
    std::multiset<std::string> entries;
    for (char** e = environ; *e != nullptr; ++e) entries.insert(*e);
    return entries;
  }

  WrapperState state;
  fs::path stand_in;
};

TEST_F(PollPsycheTest, StandInGetsTheSevenArgumentsAndOurEnvironmentMarked) {
  state.exe = stand_in;
  state.next_pulse_override = 120;
  env_.set("KIV_UNDER_WRAPPER", "0");
  env_.set("KIV_POLL_KEEP", "kept as is");
  env_.set("PROBE_STDOUT", "  <EVENT type=\"msg\" from=\"a\">x\xFF</EVENT>\n\n");
  env_.set("PROBE_STDERR", " \tHANDOFF_DEFER:t-psyche\n");
  env_.set("PROBE_EXIT", "2");

  // What the child must see: ours, with the marker replaced.
  // (The record shows bytes that are not UTF-8, such as the one in
  // PROBE_STDOUT, as U+FFFD.)
  std::multiset<std::string> want_env;
  for (const auto& entry : our_environment()) {
    if (entry != "KIV_UNDER_WRAPPER=0") want_env.insert(common::utf8::to_lossy(entry));
  }
  want_env.insert("KIV_UNDER_WRAPPER=1");

  const auto polled = poll_psyche(state, false);
  ASSERT_TRUE(polled.has_value());
  EXPECT_EQ(polled->exit_code, 2);
  // Decoded with U+FFFD, not trimmed.
  EXPECT_EQ(polled->output, "  <EVENT type=\"msg\" from=\"a\">x\xEF\xBF\xBD</EVENT>\n\n");
  EXPECT_EQ(recorded("argv.jsonl"),
            nlohmann::json({stand_in.string(), "poll", "t-psyche", "listen", "--psyche",
                            "--pulse-interval", "120", "--once"}));
  const auto env = recorded("env.jsonl").get<std::vector<std::string>>();
  EXPECT_EQ(std::multiset<std::string>(env.begin(), env.end()), want_env);
  EXPECT_FALSE(state.next_pulse_override.has_value());
  EXPECT_EQ(log_lines(),
            (std::vector<std::string>{"poll exited code=2 stderr=HANDOFF_DEFER:t-psyche"}));
}

TEST_F(PollPsycheTest, HandoffChildPollCarriesTheMarkerAndThePeriod) {
  state.exe = stand_in;
  ASSERT_TRUE(poll_psyche(state, true).has_value());
  EXPECT_EQ(recorded("argv.jsonl")[6], "1200");
  const auto env = recorded("env.jsonl").get<std::vector<std::string>>();
  EXPECT_EQ(std::count(env.begin(), env.end(), "KIV_HANDOFF_CHILD=1"), 1);
  EXPECT_EQ(std::count(env.begin(), env.end(), "KIV_UNDER_WRAPPER=1"), 1);
}

TEST_F(PollPsycheTest, SignalEndCountsMinusOne) {
  state.exe = stand_in;
  env_.set("PROBE_STDOUT", "partial");
  env_.set("PROBE_KILL", "1");
  const auto polled = poll_psyche(state, false);
  ASSERT_TRUE(polled.has_value());
  EXPECT_EQ(polled->exit_code, -1);
  EXPECT_EQ(polled->output, "partial");
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"poll exited code=-1 stderr="}));
}

TEST_F(PollPsycheTest, PollThatCannotStartIsLoggedAndStillConsumesTheOverride) {
  state.exe = root() / "no-such-kiv";
  state.next_pulse_override = 60;
  EXPECT_FALSE(poll_psyche(state, false).has_value());
  EXPECT_FALSE(state.next_pulse_override.has_value());
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("poll spawn FAILED: ")) << lines[0];
  EXPECT_GT(lines[0].size(), std::string("poll spawn FAILED: ").size());
}

// The real kiv poll of the psyche's perch.

TEST_F(PollPsycheTest, RealPollHandsOverASendAsItsEventLine) {
  use_real_kiv();
  state.period = 30;
  std::optional<PollOutput> polled;
  std::thread poller([&] { polled = poll_psyche(state, false); });
  const bool up = testing_support::eventually([] {
    return common::registry::lookup_address("t-psyche", common::kivery::kivery_dir()).has_value();
  });
  if (up) {
    const auto sent =
        testing_support::run_kiv({"send", "t-psyche", "alice"}, "hello <you>\n& more");
    EXPECT_EQ(sent.exit.code, 0) << sent.err;
  }
  poller.join();
  ASSERT_TRUE(up) << "the inner poll never registered";
  ASSERT_TRUE(polled.has_value());
  EXPECT_EQ(polled->exit_code, 0);
  EXPECT_EQ(polled->output,
            "<EVENT type=\"msg\" from=\"alice\">hello &lt;you&gt;<br>&amp; more</EVENT>\n");
  // Saved for the wrapper before the sender heard it was taken.
  EXPECT_EQ(common::taken_inputs::load("t-psyche"), std::vector<std::string>{polled->output});
}

// A row of the spool is saved for the wrapper before it is marked; a pulse
// carries nothing to save.
TEST_F(PollPsycheTest, RealPollSavesASpooledRowForTheWrapperBeforeItIsMarked) {
  use_real_kiv();
  state.period = 1;
  ASSERT_TRUE(common::spool::spool_message("t-psyche", "bob", "from the spool",
                                           common::kivery::kivery_dir())
                  .ok());
  const auto polled = poll_psyche(state, false);
  ASSERT_TRUE(polled.has_value());
  EXPECT_EQ(polled->output, "<EVENT type=\"msg\" from=\"bob\">from the spool</EVENT>\n");
  EXPECT_EQ(common::taken_inputs::load("t-psyche"), std::vector<std::string>{polled->output});
  const auto left = common::spool::pending_count("t-psyche", common::kivery::kivery_dir());
  ASSERT_TRUE(left.ok());
  EXPECT_EQ(*left, 0);

  ASSERT_TRUE(common::taken_inputs::replace("t-psyche", {}).ok());
  const auto pulse = poll_psyche(state, false);
  ASSERT_TRUE(pulse.has_value());
  EXPECT_TRUE(pulse->output.starts_with("PULSE_TRIGGER ")) << pulse->output;
  EXPECT_FALSE(fs::exists(common::taken_inputs::taken_inputs_path("t-psyche")));
}

// A save that cannot be made (a file of a form this build does not know)
// takes nothing: the row stays for a later reader.
TEST_F(PollPsycheTest, RealPollThatCannotSaveLeavesTheRowInTheSpool) {
  use_real_kiv();
  state.period = 1;
  ASSERT_TRUE(
      common::spool::spool_message("t-psyche", "bob", "stays", common::kivery::kivery_dir()).ok());
  testing_support::write_file(common::taken_inputs::taken_inputs_path("t-psyche"),
                              R"({"form":99})");
  const auto polled = poll_psyche(state, false);
  ASSERT_TRUE(polled.has_value());
  EXPECT_EQ(polled->exit_code, 1);
  EXPECT_EQ(polled->output, "");
  const auto left = common::spool::pending_count("t-psyche", common::kivery::kivery_dir());
  ASSERT_TRUE(left.ok());
  EXPECT_EQ(*left, 1);
}

TEST_F(PollPsycheTest, RealPollReportsAPulseAfterItsInterval) {
  use_real_kiv();
  state.period = 1;
  const auto polled = poll_psyche(state, false);
  ASSERT_TRUE(polled.has_value());
  EXPECT_EQ(polled->exit_code, 0);
  EXPECT_TRUE(std::regex_match(
      polled->output, std::regex(R"(PULSE_TRIGGER \(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\)\n)")))
      << polled->output;
}

TEST_F(PollPsycheTest, RealPollDefersAPendingHandoffUnlessItRunsAsHandoffChild) {
  use_real_kiv();
  state.period = 1;
  env_.set("KIV_TEST_HANDOFF_EXE", (root() / "newer-kiv").string());
  const auto deferred = poll_psyche(state, false);
  ASSERT_TRUE(deferred.has_value());
  EXPECT_EQ(deferred->exit_code, 2);
  EXPECT_EQ(deferred->output, "");
  const auto child = poll_psyche(state, true);
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(child->exit_code, 0);
  EXPECT_TRUE(child->output.starts_with("PULSE_TRIGGER ")) << child->output;
  EXPECT_EQ(log_lines(),
            (std::vector<std::string>{"poll exited code=2 stderr=HANDOFF_DEFER:t-psyche",
                                      "poll exited code=0 stderr="}));
}

}  // namespace
