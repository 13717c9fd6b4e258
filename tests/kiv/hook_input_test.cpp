#include "kiv/hook_input.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace hi = kiv::hook_input;

namespace {

using hi::HookInput;
using hi::Member;

const Member kUnusable{};
Member absent() { return Member{true, std::nullopt}; }
Member text(const std::string& t) { return Member{true, t}; }

TEST(HookInputParseTest, ReadsEachMemberOnItsOwn) {
  struct Case {
    std::string input;
    HookInput expected;
  };
  const std::vector<Case> cases = {
      {"", HookInput{}},
      {"not json", HookInput{}},
      {"[]", HookInput{}},
      {R"("s")", HookInput{}},
      {"{}", HookInput{absent(), absent(), absent()}},
      {R"({"session_id":"s","source":"clear","agent_type":"psyche"})",
       HookInput{text("s"), text("clear"), text("psyche")}},
      {R"({"session_id":null,"source":"startup","other":[1,{"source":2}]})",
       HookInput{absent(), text("startup"), absent()}},
      // A member of another type, or named twice, spoils only itself.
      {R"({"session_id":"s","source":1,"agent_type":{"a":"b"}})",
       HookInput{text("s"), kUnusable, kUnusable}},
      {R"({"session_id":["s"],"source":"clear"})", HookInput{kUnusable, text("clear"), absent()}},
      {R"({"session_id":"a","session_id":"b","source":"clear"})",
       HookInput{kUnusable, text("clear"), absent()}},
      {R"({"session_id":"s","x":1,"x":2})", HookInput{text("s"), absent(), absent()}},
      // Nested members of the same names are not the hook's.
      {R"({"tool_input":{"session_id":"x","source":"y"}})",
       HookInput{absent(), absent(), absent()}},
      // Anything after the object, or a byte-order mark before it, spoils all.
      {R"({"session_id":"s"} x)", HookInput{}},
      {R"({"session_id":"s"}{})", HookInput{}},
      {"\xEF\xBB\xBF{\"session_id\":\"s\"}", HookInput{}},
      {" {\"session_id\":\"s\"} \n", HookInput{text("s"), absent(), absent()}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hi::parse(c.input), c.expected) << c.input;
  }
}

TEST(HookInputParseTest, SessionIdIsAUsableNonEmptyText) {
  EXPECT_EQ(hi::session_id(hi::parse(R"({"session_id":"s"})")), "s");
  for (const char* input :
       {"", "{}", R"({"session_id":""})", R"({"session_id":null})", R"({"session_id":7})"}) {
    EXPECT_EQ(hi::session_id(hi::parse(input)), std::nullopt) << input;
  }
}

TEST(HookInputParseTest, DeepNestingIsReadWithoutBuildingIt) {
  const std::size_t depth = hi::MAX_HOOK_INPUT_BYTES / 2 - 64;
  const std::string input =
      R"({"session_id":"s","x":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  EXPECT_EQ(hi::session_id(hi::parse(input)), "s");
}

TEST(HookInputReadTest, InputOverTheCapIsReadToItsEndAndDropped) {
  struct Case {
    std::size_t size;
    std::size_t max;
    bool kept;
  };
  const std::vector<Case> cases = {
      {0, 16, true},
      {16, 16, true},
      {17, 16, false},
      {hi::MAX_HOOK_INPUT_BYTES, hi::MAX_HOOK_INPUT_BYTES, true},
      {hi::MAX_HOOK_INPUT_BYTES + 1, hi::MAX_HOOK_INPUT_BYTES, false},
      {3 * hi::MAX_HOOK_INPUT_BYTES, hi::MAX_HOOK_INPUT_BYTES, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::tmpfile(), &std::fclose);
    ASSERT_TRUE(file);
    const std::string content(c.size, 'x');
    ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), file.get()), content.size());
    std::rewind(file.get());
    EXPECT_EQ(hi::read_capped(file.get(), c.max), c.kept ? content : std::string());
    // Nothing is left for anyone else to read.
    EXPECT_EQ(std::fgetc(file.get()), EOF);
  }
}

}  // namespace
