/*
 * Checks hand-written JSON output byte for byte against nlohmann's compact dump with invalid UTF-8
 * replaced. The library serves as the reference, so no expected string is spelled out: each test
 * sends the same input through both writers and compares the results.
 */
#include "common/text/json_string.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace {

// What the JSON library's serializer writes for `text`, as the outputs did
// before they were written by hand.
std::string serialized(const std::string& text) {
  return nlohmann::ordered_json(text).dump(-1, ' ', false,
                                           nlohmann::ordered_json::error_handler_t::replace);
}

std::string quoted(const std::string& text) {
  // Starts from a string that is not empty, so a writer that overwrote its output instead of
  // appending would lose the prefix and fail the comparison.
  std::string out = "prefix ";
  common::json_string::append_quoted(out, text);
  return out;
}

TEST(JsonString, WritesWhatTheSerializerWrites) {
  std::string every_ascii;
  for (int c = 0; c < 0x80; ++c) every_ascii += static_cast<char>(c);
  const std::string cases[] = {
      "",
      "plain text",
      every_ascii,
      "quote \" backslash \\ slash /",
      "line\nfeed\r\n\ttab\bbell\f",
      std::string("nul \0 inside", 12),
      "\x1f\x7f",
      "UTF-8: \xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80 \xE2\x80\xA8",
      "<kiv_messages>\n<kiv_message from=\"a\" priority=\"high\">x &amp; y</kiv_message>\n",
      "ends with an escape\n",
  };
  for (const auto& text : cases) {
    EXPECT_EQ(quoted(text), "prefix " + serialized(text)) << text;
  }
}

TEST(JsonString, DumpsDocumentsAsTheSerializerDoes) {
  using nlohmann::ordered_json;
  ordered_json nested = ordered_json::object();
  // The unsigned value is 2^64 - 1, which a signed 64-bit path would print as -1.
  nested["z"] = ordered_json::array(
      {1, -2, std::uint64_t{18446744073709551615u}, true, false, nullptr, "t\"ab\t"});
  nested["a"] = ordered_json::object();
  nested["a"]["empty list"] = ordered_json::array();
  nested["a"]["empty object"] = ordered_json::object();
  nested["a"]["\xC3\xA9 key\n"] = "\xE2\x80\x94 dash";
  const ordered_json cases[] = {
      nested,
      ordered_json::object(),
      ordered_json(nullptr),
      ordered_json("just a string"),
      ordered_json(std::int64_t{-9223372036854775807 - 1}),
      ordered_json::array({0.5, 1e300, -0.0}),      // floats: the serializer's own
      ordered_json::object({{"bad", "\xFF\xFE"}}),  // not UTF-8: replaced
      ordered_json::object({{"\xC0", 1}}),          // a key that is not UTF-8
      ordered_json::array({ordered_json::array({ordered_json::array({"deep"})})}),
  };
  for (const auto& doc : cases) {
    EXPECT_EQ(common::json_string::dump_compact(doc),
              doc.dump(-1, ' ', false, ordered_json::error_handler_t::replace))
        << doc.dump(-1, ' ', true, ordered_json::error_handler_t::replace);
  }
}

}  // namespace
