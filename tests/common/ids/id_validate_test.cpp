/*
 * Checks the agent id validator from both sides: ids it has to accept, ids it has to refuse, and
 * the wording of a refusal. The result is read as a bool, through ok(), status(), error() and
 * invalid(), and these views have to agree with each other.
 */
#include "common/ids/id_validate.h"

#include <gtest/gtest.h>

#include <string>

using common::id_validate::InvalidAgentId;
using common::id_validate::validate_agent_id;

namespace {

TEST(IdValidate, AcceptsWellFormedIds) {
  // The 64-character entry sits exactly on the upper length limit; 65 characters are refused in
  // the next test.
  const std::string accepted[] = {"alpha",   "alpha-1", "a_b_c", "A1",
                                  "X-Y-Z-9", "-",       "_",     std::string(64, 'x')};
  for (const auto& id : accepted) {
    auto check = validate_agent_id(id);
    EXPECT_TRUE(check.ok()) << id;
    EXPECT_TRUE(check.status().ok()) << id;
  }
}

TEST(IdValidate, RefusesIllFormedIdsKeepingThemVerbatim) {
  // The entry with an embedded NUL needs its explicit length of 3, as a plain literal would end at
  // the NUL and become the valid id "a".
  const std::string refused[] = {"",
                                 "../x",
                                 "a/b",
                                 "a\\b",
                                 "a b",
                                 "a;b",
                                 "a|b",
                                 "a&b",
                                 "a$b",
                                 "a`b",
                                 "a\"b",
                                 "a'b",
                                 "a.b",
                                 "a\nb",
                                 std::string("a\0b", 3),
                                 "\xc3\xa9",  // é: a letter, but not ASCII
                                 std::string(65, 'x')};
  for (const auto& id : refused) {
    auto check = validate_agent_id(id);
    ASSERT_FALSE(check.ok()) << id;
    EXPECT_EQ(check.invalid(), InvalidAgentId{id});
    EXPECT_EQ(check.invalid().id.size(), id.size());
  }
}

TEST(IdValidate, MessageNamesTheIdAndTheRule) {
  auto check = validate_agent_id("a/b");
  ASSERT_FALSE(check);
  const std::string want = "invalid agent_id 'a/b': must match [A-Za-z0-9_-]{1,64}";
  EXPECT_EQ(check.error(), want);
  EXPECT_EQ(check.invalid().message(), want);
  common::Status status = check.status();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), want);
}

}  // namespace
