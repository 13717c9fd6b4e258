/*
 * Pins how the two JSON readers differ: the strict one gives no document for malformed text or a
 * repeated key, while the lenient one accepts the repeat and keeps the later value.
 */
#include "common/text/json_read.h"

#include <gtest/gtest.h>

using common::json_read::parse_lenient;
using common::json_read::parse_strict;

TEST(JsonRead, StrictRefusesDuplicateKeysAtAnyDepth) {
  const std::pair<const char*, bool> cases[] = {
      {R"({"a":1,"b":2})", true},
      {R"({"a":1,"a":2})", false},
      {R"({"x":{"a":1,"a":1}})", false},
      {R"([{"a":1},{"a":2}])", true},  // same key in sibling objects is fine
      {R"({"a":{"b":1},"b":2})", true},
      {"{not json", false},
      {"", false},
      {"{\"a\":\"\xFF\"}", false},  // invalid UTF-8 inside a string
      {"null", true},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(parse_strict(text).has_value(), ok) << text;
}

TEST(JsonRead, KeyOrderIsKept) {
  // The keys stand out of alphabetical order on purpose: a document type that sorts its keys would
  // dump a before z.
  auto doc = parse_strict(R"({"z":1,"a":2})");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->dump(), R"({"z":1,"a":2})");
}

TEST(JsonRead, LenientKeepsLastDuplicate) {
  auto doc = parse_lenient(R"({"a":1,"a":2})");
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["a"], 2);
}
