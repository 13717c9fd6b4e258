/*
 * Checks how a failed turn of the client is sorted into faults, which need a person to act, and
 * failures that may pass by themselves. Finished output and single streamed retry events go
 * through separate functions that must give the same advice for a refused login. A fault carries a
 * cause, mostly in the client's words, and advice ending in the command that revives the agent.
 * The last test covers the file that keeps the state of the first turn, with its fault if it was
 * blocked.
 */
#include "common/wrapper_shared/turn_fault.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/home/kivery.h"
#include "support/temp_home.h"

using common::turn_fault::FirstTurn;
using common::turn_fault::TurnFault;

namespace {

// A refused login, a 403 and the root refusal are faults, whether they arrive as JSON or as plain
// text. A 500 or a 529 is not, even though is_error is set, because a later try may succeed.
TEST(TurnFaultTest, OnlyCausesThatRetryingCannotCureAreFaults) {
  struct Case {
    std::string name;
    std::string out;
    std::string err;
    std::optional<std::string> cause;
  };
  // The three lines mimic a streamed run: the refusal shows up in an assistant line and again in
  // the closing result line, and must yield one cause.
  const std::string streamed_401 =
      R"({"type":"system","subtype":"init"})"
      "\n"
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"Invalid API key · Fix external API key"}]},"error":"authentication_failed"})"
      "\n"
      R"({"type":"result","is_error":true,"api_error_status":401,"api_error_type":"authentication_error","result":"Invalid API key · Fix external API key"})"
      "\n";
  // The cause is the result text for JSON and the trimmed line for plain output. The row with only
  // an error type shows that a status is not required, and the row with a quoting reply shows that
  // the words alone, inside an assistant message, are not a fault.
  const std::vector<Case> cases = {
      {"streamed login refusal", streamed_401, "", "Invalid API key · Fix external API key"},
      {"json login refusal",
       R"({"type":"result","is_error":true,"api_error_type":"authentication_error","result":"bad key"})",
       "", "bad key"},
      {"forbidden", R"({"type":"result","is_error":true,"api_error_status":403,"result":"no"})", "",
       "no"},
      {"plain login refusal", "Invalid API key · Please run /login\n", "",
       "Invalid API key · Please run /login"},
      {"root refusal", "",
       "--dangerously-skip-permissions cannot be used with root/sudo privileges for security "
       "reasons\n",
       "--dangerously-skip-permissions cannot be used with root/sudo privileges for security "
       "reasons"},
      {"server error",
       R"({"type":"result","is_error":true,"api_error_status":500,"result":"API Error: 500 boom"})",
       "", std::nullopt},
      {"overloaded", R"({"type":"result","is_error":true,"api_error_status":529,"result":"x"})", "",
       std::nullopt},
      {"a reply that quotes the words",
       R"({"type":"assistant","message":{"content":[{"type":"text","text":"Invalid API key?"}]}})",
       "", std::nullopt},
      {"no output", "", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto fault = common::turn_fault::fault_of_output(c.out, c.err, "t");
    // An assertion rather than an expectation, since the lines below dereference both values and
    // an unexpected fault would have no cause to compare with.
    ASSERT_EQ(fault.has_value(), c.cause.has_value());
    if (!fault) continue;
    EXPECT_EQ(fault->cause, *c.cause);
    // The "t" passed in above comes back as the last word of the command.
    EXPECT_TRUE(fault->advice.ends_with("then run: kiv live revive t")) << fault->advice;
  }
}

// The client's streamed retry events: only the retry of a refused login is
// a fault; the client's other retries may still succeed.
TEST(TurnFaultTest, OnlyTheRetryOfARefusedLoginIsAFaultWhileTheClientRetries) {
  // The fields go in as raw JSON text, so a case can leave one out or give it the wrong type.
  const auto retry = [](const std::string& fields) {
    return R"({"type":"system","subtype":"api_retry",)" + fields +
           R"(,"session_id":"19dae572-4db1-4cd0-bbf1-4dc22d2901ab"})";
  };
  // The cause is built from the fields present: status 401, its error name and attempt 1 of 10
  // give "API error 401 authentication_failed (the client's retry 1 of 10)". Without the counts
  // the bracket is dropped, and without a status the number is. A status given as text does not
  // count, nor does an api_retry found in a field other than the subtype.
  const struct {
    std::string name;
    std::string line;
    std::optional<std::string> cause;
  } cases[] = {
      {"refused login",
       retry(R"("attempt":1,"max_retries":10,"retry_delay_ms":584,"error_status":401,)"
             R"("error":"authentication_failed")"),
       "API error 401 authentication_failed (the client's retry 1 of 10)"},
      {"forbidden", retry(R"("error_status":403,"error":"permission_denied")"),
       "API error 403 permission_denied"},
      {"refused login without a status", retry(R"("error":"authentication_failed")"),
       "API error authentication_failed"},
      {"rate limit",
       retry(R"("attempt":1,"max_retries":10,"error_status":429,"error":"rate_limit")"),
       std::nullopt},
      {"overload", retry(R"("error_status":529,"error":"overloaded")"), std::nullopt},
      {"server error", retry(R"("error_status":500,"error":"api_error")"), std::nullopt},
      {"status as text", retry(R"("error_status":"401")"), std::nullopt},
      {"another system line",
       R"({"type":"system","subtype":"init","note":"api_retry","error_status":401})", std::nullopt},
      {"a reply quoting a retry event",
       R"({"type":"assistant","message":{"content":[{"type":"text","text":""api_retry" 401"}]}})",
       std::nullopt},
      {"cut short", R"({"type":"system","subtype":"api_retry","error_status":401)", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto fault = common::turn_fault::fault_of_retry_line(c.line, "t");
    ASSERT_EQ(fault.has_value(), c.cause.has_value());
    if (!fault) continue;
    EXPECT_EQ(fault->cause, *c.cause);
    // Compared with the advice for a finished 401 instead of a fixed text, so the wording may
    // change but has to stay the same on both routes.
    EXPECT_EQ(fault->advice,
              common::turn_fault::fault_of_output(
                  R"({"type":"result","is_error":true,"api_error_status":401})", "", "t")
                  ->advice);
  }
}

TEST(TurnFaultTest, AProgramThatDidNotStartSaysWhereToPutIt) {
  const TurnFault fault =
      common::turn_fault::not_started("claude", "No such file or directory", "t");
  // The program's name and the system's reason both go into the cause, so the reader can tell a
  // missing program from another failure to start.
  EXPECT_EQ(fault.cause, "cannot start 'claude': No such file or directory");
  EXPECT_EQ(fault.advice,
            "put Claude Code's 'claude' on the PATH that kiv runs with, then run: kiv live "
            "revive t");
}

TEST(TurnFaultTest, AMissingSessionIsKnownByTheClientsWords) {
  // The message is recognised on the error stream here and, in the next check, by a reason field
  // in the JSON on standard output. Another API error must not pass for a missing session.
  EXPECT_TRUE(common::turn_fault::session_not_found(
      "", "No conversation found with session ID: 0a1b2c3d-1111-4222-8333-444455556666\n"));
  EXPECT_TRUE(common::turn_fault::session_not_found(
      R"({"type":"result","is_error":true,"startup_failure_reason":"resume_target_not_found"})",
      ""));
  EXPECT_FALSE(common::turn_fault::session_not_found("API Error: 500", ""));
}

class FirstTurnFileTest : public testing_support::TempHomeTest {};

TEST_F(FirstTurnFileTest, EveryStateReadsBackAndAnUnreadableFileIsNone) {
  // Blocked is the state stored with a fault; its cause holds quotation marks, which must survive
  // being written and read back.
  const std::vector<FirstTurn> fates = {
      {FirstTurn::State::Running, std::nullopt},
      {FirstTurn::State::Ended, std::nullopt},
      {FirstTurn::State::Blocked, TurnFault{"cause \"quoted\"", "advice"}},
  };
  for (const auto& fate : fates) {
    // Each state is written for the same name, so a write that failed to replace the one before
    // would show up in the comparison below.
    ASSERT_TRUE(common::turn_fault::write_first_turn("t-psyche", fate).ok());
    const auto read = common::turn_fault::read_first_turn("t-psyche");
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->state, fate.state);
    EXPECT_EQ(read->fault, fate.fault);
  }
  // Empty text, text that is no JSON, an unknown state word and an array in place of an object all
  // read as no state, not as one of the known ones.
  for (const char* text : {"", "not json", R"({"state":"other"})", R"(["running"])"}) {
    testing_support::write_file(common::turn_fault::first_turn_path("t-psyche"), text);
    EXPECT_FALSE(common::turn_fault::read_first_turn("t-psyche").has_value()) << text;
  }
  // Clearing removes the file even though its last content was unreadable.
  common::turn_fault::clear_first_turn("t-psyche");
  EXPECT_FALSE(std::filesystem::exists(common::turn_fault::first_turn_path("t-psyche")));
}

}  // namespace
