// kiv inside the real Claude Code (support/real_client_fixture.h): `claude
// -p` against a Messages API double on 127.0.0.1, with the plugin installed
// the README's way. The tests assert on what reached the model (the
// double's recorded requests) and on kiv's home. The client runs with
// IS_SANDBOX=1, so it runs tools without asking as root.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/home/kivery.h"
#include "common/home/perch.h"
#include "common/home/types.h"
#include "support/child_process.h"
#include "support/messages_api_double.h"
#include "support/real_client_fixture.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::ApiTurn;
using testing_support::claude_exe;
using testing_support::count_of;
using testing_support::MessagesApiDouble;
using testing_support::read_file;
using testing_support::RealClientTest;
using testing_support::since_last_answer;
using testing_support::write_file;

namespace {

using namespace std::chrono_literals;

const fs::path kSource = KIV_SOURCE_DIR;

// How many tool calls the agent of a request has made so far (the client
// joins an agent's consecutive calls into one assistant message).
std::size_t turns_so_far(const json& body) {
  std::size_t n = 0;
  for (const auto& m : body.value("messages", json::array())) {
    if (m.value("role", "") != "assistant" || !m.at("content").is_array()) continue;
    for (const auto& block : m.at("content")) {
      if (block.value("type", "") == "tool_use") ++n;
    }
  }
  return n;
}

// The name under which the client offers its subagent tool.
std::string agent_tool(const json& body) {
  for (const auto& tool : body.value("tools", json::array())) {
    if (tool.value("name", "") == "Agent") return "Agent";
  }
  return "Task";
}

ApiTurn bash(const std::string& command) {
  return ApiTurn::use("Bash", {{"command", command}, {"description", "run it"}});
}

TEST_F(RealClientTest, TheFirstSessionGetsTheOfferAndThePrimerTheSecondNoPrimer) {
  install_plugin();
  const auto validated =
      run(claude_exe().string(), {"plugin", "validate", (market() / "1.10.20").string()});
  EXPECT_EQ(validated.exit.code, 0) << validated.out << validated.err;
  EXPECT_NE(validated.out.find("Validation passed"), std::string::npos) << validated.out;
  const auto market_checked = run(claude_exe().string(), {"plugin", "validate", market().string()});
  EXPECT_EQ(market_checked.exit.code, 0) << market_checked.out << market_checked.err;

  MessagesApiDouble api([](const json&, std::size_t) { return ApiTurn::say("hello"); });
  prompt("hi", api);
  ASSERT_TRUE(api.wait_for_requests(1, 0ms));
  const std::string first = testing_support::request_text(api.requests().at(0));
  EXPECT_EQ(count_of(first, "<nuq-live-auto-pick>"), 1u) << first.substr(0, 4000);
  EXPECT_EQ(count_of(first, "<nuq-primer>"), 1u);
  EXPECT_TRUE(fs::exists(home() / "primer-shown"));

  const std::size_t before = api.requests().size();
  prompt("hi again", api);
  ASSERT_GT(api.requests().size(), before);
  const std::string second = testing_support::request_text(api.requests().at(before));
  EXPECT_EQ(count_of(second, "<nuq-live-auto-pick>"), 1u);
  EXPECT_EQ(count_of(second, "<nuq-primer>"), 0u);
}

// The session sets up its perch through the Bash tool's $KIV; a message sent
// while a subagent works is not taken by the subagent's tool call, and
// reaches the main agent in the request after its next tool call. One sent
// between two prompts arrives with the prompt.
TEST_F(RealClientTest, MessagesReachTheMainAgentNeverASubagent) {
  install_plugin();
  // The main agent's call after the subagent's start waits for the subagent
  // to end, so the subagent's second call surely meets the message.
  std::mutex mu;
  std::condition_variable changed;
  bool subagent_done = false;
  MessagesApiDouble api([&](const json& body, std::size_t) {
    const std::size_t n = turns_so_far(body);
    if (testing_support::first_user_text(body).find("SUBAGENT-TASK") != std::string::npos) {
      if (n == 0) return bash("echo 'note one' | \"$KIV\" send alice bob");
      if (n == 1) return bash("echo second-subagent-call");
      {
        std::lock_guard<std::mutex> lock(mu);
        subagent_done = true;
      }
      changed.notify_all();
      return ApiTurn::say("subagent done");
    }
    if (testing_support::first_user_text(body).find("FIRST-PROMPT") == std::string::npos) {
      return ApiTurn::say("second prompt answered");
    }
    if (n == 0) return bash("\"$KIV\" setup alice");
    if (n == 1) {
      return ApiTurn::use(agent_tool(body), {{"description", "helper"},
                                             {"prompt", "SUBAGENT-TASK: send a note"},
                                             {"subagent_type", "general-purpose"}});
    }
    if (n == 2) {
      std::unique_lock<std::mutex> lock(mu);
      changed.wait_for(lock, testing_support::WAIT_LIMIT, [&] { return subagent_done; });
      return bash("echo main-agent-again");
    }
    return ApiTurn::say("all done");
  });
  prompt("FIRST-PROMPT", api);

  // $KIV ran kiv: the perch is the session's.
  const auto record = common::kivery::read_info("alice");
  ASSERT_TRUE(record.has_value()) << "the Bash tool's $KIV did not set up the perch";
  const std::string session = record->session_id;

  std::size_t subagent_requests = 0;
  bool reached_main = false;
  for (const auto& body : api.requests()) {
    const std::string text = testing_support::request_text(body);
    if (testing_support::first_user_text(body).find("SUBAGENT-TASK") != std::string::npos) {
      ++subagent_requests;
      EXPECT_EQ(text.find("<kiv_message"), std::string::npos) << "a subagent took the message";
    } else if (text.find("<kiv_message from=\"bob\"") != std::string::npos &&
               text.find("note one") != std::string::npos) {
      reached_main = true;
      EXPECT_GE(turns_so_far(body), 3u) << "shown before the main agent's next tool call";
    }
  }
  EXPECT_GE(subagent_requests, 2u) << "the subagent did not run its tool calls";
  EXPECT_TRUE(reached_main) << "the message never reached the main agent";

  // Between two prompts: it arrives with the next one.
  const auto sent = testing_support::run_kiv({"send", "alice", "carol"}, std::string("note two"),
                                             {{"NUQ_HOME", home().string()}});
  ASSERT_EQ(sent.exit.code, 0) << sent.err;
  const std::size_t before = api.requests().size();
  prompt("SECOND-PROMPT", api, session);
  ASSERT_GT(api.requests().size(), before);
  const std::string next = testing_support::request_text(api.requests().at(before));
  EXPECT_NE(next.find("note two"), std::string::npos)
      << next.substr(next.size() > 3000 ? next.size() - 3000 : 0);
}

// A message sent while the model is still answering reaches it in the
// request after its next tool call; one shown with a prompt whose request
// fails is kept in the session for the next attempt.
TEST_F(RealClientTest, AMessageSentDuringAnAnswerArrivesAfterTheNextToolCall) {
  install_plugin();
  MessagesApiDouble api([](const json& body, std::size_t) {
    const std::string tail = since_last_answer(body);
    if (tail.find("ERROR-PROMPT") != std::string::npos && tail.find("RETRY") == std::string::npos) {
      return ApiTurn::error(500);
    }
    const std::size_t n = turns_so_far(body);
    if (n == 0) return bash("\"$KIV\" setup alice");
    if (n == 1) return ApiTurn::hold(bash("echo after-the-wait"));
    return ApiTurn::say("done");
  });
  std::thread sender([&] {
    // The answer that ends in a tool call is held until the message is out.
    if (!api.wait_for_requests(2, testing_support::WAIT_LIMIT)) return api.release();
    const auto sent = testing_support::run_kiv({"send", "alice", "bob"}, std::string("mid-answer"),
                                               {{"NUQ_HOME", home().string()}});
    EXPECT_EQ(sent.exit.code, 0) << sent.err;
    api.release();
  });
  prompt("FIRST", api);
  sender.join();
  const auto requests = api.requests();
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(testing_support::request_text(requests[1]).find("mid-answer"), std::string::npos);
  EXPECT_NE(testing_support::request_text(requests.back()).find("mid-answer"), std::string::npos);

  // A prompt whose request fails took the message along, but the client
  // keeps the prompt and its context in the session: the next attempt's
  // request still carries it.
  const auto record = common::kivery::read_info("alice");
  ASSERT_TRUE(record.has_value());
  const auto sent = testing_support::run_kiv({"send", "alice", "carol"}, std::string("pre-failure"),
                                             {{"NUQ_HOME", home().string()}});
  ASSERT_EQ(sent.exit.code, 0) << sent.err;
  const auto failed = claude(
      {"-p", "ERROR-PROMPT", "--output-format", "json", "--resume", record->session_id}, api);
  EXPECT_FALSE(failed.timed_out);
  EXPECT_NE(failed.out.find("\"is_error\":true"), std::string::npos) << failed.out;
  const std::size_t before = api.requests().size();
  prompt("RETRY", api, record->session_id);
  ASSERT_GT(api.requests().size(), before);
  EXPECT_NE(testing_support::request_text(api.requests().back()).find("pre-failure"),
            std::string::npos);
}

// A compacted session starts anew under its perch: the re-orientation block
// reaches the model after the compaction.
TEST_F(RealClientTest, CompactBringsTheReorientationBlock) {
  install_plugin();
  MessagesApiDouble api([](const json& body, std::size_t) {
    if (testing_support::first_user_text(body).find("SET-UP") != std::string::npos &&
        turns_so_far(body) == 0) {
      return bash("\"$KIV\" setup alice");
    }
    return ApiTurn::say("summary of the session so far");
  });
  prompt("SET-UP", api);
  const auto record = common::kivery::read_info("alice");
  ASSERT_TRUE(record.has_value());
  const std::size_t before = api.requests().size();
  prompt("/compact", api, record->session_id);
  prompt("and now?", api, record->session_id);
  bool reoriented = false;
  const auto requests = api.requests();
  for (std::size_t i = before; i < requests.size(); ++i) {
    const std::string text = testing_support::request_text(requests[i]);
    reoriented =
        reoriented || text.find("<driftmoor-reorientation id=\"alice\"") != std::string::npos;
  }
  EXPECT_TRUE(reoriented);
}

// Each slash command kiv's texts name is a command the client runs: its
// file's instructions reach the model.
TEST_F(RealClientTest, EverySlashCommandInKivsTextsRuns) {
  install_plugin();
  MessagesApiDouble api([](const json&, std::size_t) { return ApiTurn::say("ok"); });
  for (const auto& entry : fs::directory_iterator(kSource / "plugin" / "commands")) {
    const std::string name = entry.path().stem().string();
    SCOPED_TRACE(name);
    const std::size_t before = api.requests().size();
    prompt("/nuq:" + name + " alice", api);
    ASSERT_GT(api.requests().size(), before);
    const std::string text = testing_support::request_text(api.requests().at(before));
    // The body's first line after the frontmatter, with the argument in place.
    std::string body = read_file(entry.path());
    body = body.substr(body.find("---\n", 4) + 4);
    const std::string first_line = body.substr(0, body.find('\n'));
    std::string expanded = first_line;
    const auto slot = expanded.find("$ARGUMENTS");
    if (slot != std::string::npos) expanded.replace(slot, 10, "alice");
    EXPECT_NE(text.find(expanded), std::string::npos) << text.substr(0, 3000);
  }
}

// The README's hand-wired hooks, in the settings file the client reads when
// CLAUDE_CONFIG_DIR is set: they run, once per event, and the sync keeps
// KIV in that same file.
TEST_F(RealClientTest, TheHandWiredSettingsOfTheReadmeWorkOnce) {
  const std::string exe = testing_support::kiv_exe().string();
  const auto hook = [&](const std::string& command, int timeout) {
    return json::array(
        {{{"type", "command"}, {"command", "\"" + exe + "\" " + command}, {"timeout", timeout}}});
  };
  const json settings = {{"hooks",
                          {{"SessionStart",
                            {{{"matcher", "startup|resume|clear|compact"},
                              {"hooks", hook("plugin-session-start", 30)}}}},
                           {"PreToolUse", {{{"matcher", "*"}, {"hooks", hook("hook-check", 10)}}}},
                           {"UserPromptSubmit", {{{"hooks", hook("hook-prompt", 10)}}}}}}};
  write_file(config() / "settings.json", settings.dump(2));
  MessagesApiDouble api([](const json&, std::size_t) { return ApiTurn::say("ok"); });
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const std::size_t before = api.requests().size();
    prompt("hi", api);
    ASSERT_GT(api.requests().size(), before);
    const std::string text = testing_support::request_text(api.requests().at(before));
    EXPECT_EQ(count_of(text, "<nuq-live-auto-pick>"), 1u) << text.substr(0, 3000);
  }
  const json synced = json::parse(read_file(config() / "settings.json"));
  EXPECT_EQ(synced.at("env").at("KIV"), exe);
  EXPECT_EQ(synced.at("hooks"), settings.at("hooks"));
  EXPECT_FALSE(fs::exists(user_home() / ".claude" / "settings.json"));
}

}  // namespace
