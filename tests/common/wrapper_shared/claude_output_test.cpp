/*
 * Feeds raw client output to extract_result_text and reports_error and checks what comes back.
 * Assistant text blocks take precedence over a result line, the last result string wins among
 * several, and output with neither comes back whole, less the white space around it.
 */
#include "common/wrapper_shared/claude_output.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using common::claude_output::extract_result_text;
using common::claude_output::reports_error;

namespace {

TEST(ClaudeOutput, ReplyDrawingTable) {
  const std::string assistant_a =
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"first"}]}})";
  const std::string assistant_b =
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Read"},{"type":"text","text":"second"}]}})";
  // An assistant line whose content is no array, or a result that is no string, yields no reply
  // text, so the output itself is returned: {"result": 42} comes back unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"type":"result","result":"the reply"})", "the reply"},
      {"  \n"
       R"({"result":"padded"})"
       "\n\n",
       "padded"},
      {assistant_a + "\n" + assistant_b + "\n" + R"({"type":"result","result":"ignored"})",
       "first\nsecond"},
      {R"({"result":"one"})"
       "\n"
       R"({"result":"two"})",
       "two"},
      {"plain text\n", "plain text"},
      {R"({"type":"system"})"
       "\n"
       R"({"type":"user"})",
       R"({"type":"system"})"
       "\n"
       R"({"type":"user"})"},
      {R"({"result": 42})", R"({"result": 42})"},
      {"42", "42"},
      {R"("just a string")", R"("just a string")"},
      {"text\n"
       R"({"result":"after prose"})",
       "after prose"},
      {R"({"type":"assistant","message":{"content":"not an array"}})",
       R"({"type":"assistant","message":{"content":"not an array"}})"},
      {"   \n\t", ""},
      {"", ""},
      {"\xFF\xFE broken", "\xFF\xFE broken"},
  };
  for (const auto& [out, want] : cases) EXPECT_EQ(extract_result_text(out), want) << out;
}

TEST(ClaudeOutput, ErrorReports) {
  EXPECT_TRUE(reports_error(R"({"type":"result","is_error":true,"result":"Error: x"})"));
  EXPECT_FALSE(reports_error(R"({"type":"result","is_error":false,"result":"x"})"));
  // The flag has to be a JSON boolean: the text "true" does not count as an error.
  EXPECT_FALSE(reports_error(R"({"is_error":"true"})"));
  EXPECT_FALSE(reports_error("plain"));
}

}  // namespace
