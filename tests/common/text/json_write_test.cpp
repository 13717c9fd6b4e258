#include "common/text/json_write.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

using common::json_write::append_string;

// What the JSON library writes for `text`, the form every reader of the
// hooks' output has always had.
std::string library_form(const std::string& text) {
  return nlohmann::ordered_json(text).dump(-1, ' ', false,
                                           nlohmann::ordered_json::error_handler_t::replace);
}

TEST(JsonWriteTest, WritesEveryValidTextAsTheLibraryDoes) {
  std::vector<std::string> texts = {
      "",
      "plain",
      "quote \" backslash \\ slash /",
      "line\nfeed\r\n\ttab \b\f",
      "\x7f del stays",
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
      "<kiv_message from=\"a\">x</kiv_message>",
      std::string("nul \0 inside", 12),
  };
  // Every ASCII byte alone and in the middle of text.
  for (int c = 0; c < 0x80; ++c) {
    texts.push_back(std::string(1, static_cast<char>(c)));
    texts.push_back("a" + std::string(1, static_cast<char>(c)) + "b");
  }
  for (const auto& text : texts) {
    std::string out = "prefix:";
    ASSERT_TRUE(append_string(out, text)) << text;
    EXPECT_EQ(out, "prefix:" + library_form(text)) << text;
  }
}

TEST(JsonWriteTest, LeavesInvalidUtf8ToTheLibrary) {
  for (const std::string text : {"\xff", "ok \xc3", "\xed\xa0\x80 surrogate", "\xc0\xaf"}) {
    std::string out = "kept";
    EXPECT_FALSE(append_string(out, text));
    EXPECT_EQ(out, "kept");
  }
}

// Documents of every kind of value, nested, as the picker's spec is: the
// same bytes as the library's compact dump, and one holding invalid UTF-8
// (in a value or a key) replaced as the library replaces it.
TEST(JsonWriteTest, DumpsADocumentAsTheLibraryDoes) {
  using nlohmann::ordered_json;
  const std::vector<ordered_json> documents = {
      ordered_json::object(),
      ordered_json::array(),
      ordered_json{{"b", 1}, {"a", -2}, {"big", 18446744073709551615ull}},
      ordered_json{{"x", 0.1}, {"y", 1e300}, {"t", true}, {"f", false}, {"n", nullptr}},
      ordered_json{{"type", "list"},
                   {"options", ordered_json::array({ordered_json{{"label", "caf\xc3\xa9 \"q\""},
                                                                 {"value", "line\nfeed"}},
                                                    ordered_json::array({1, "two", nullptr})})}},
      ordered_json{{"bad", "ok \xff"}},
      ordered_json{{"ke\xc3y", "v"}},
  };
  for (const auto& document : documents) {
    EXPECT_EQ(common::json_write::dump_compact(document),
              document.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
  }
}

}  // namespace
