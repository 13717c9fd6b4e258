/*
 * Checks the two readings of a version text: is_plain_semver judges its form, three runs of ASCII
 * digits joined by dots, and parse_version also needs each part to fit in 32 bits. The ordering
 * test dereferences parse_version's answer unchecked, so its texts must be valid ones.
 */
#include "common/core/version.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

using namespace common::version;

namespace {

std::vector<std::uint32_t> parts(const Version& v) { return {v.major, v.minor, v.patch}; }

TEST(VersionTextTest, PlainSemverAndItsTriple) {
  struct Case {
    std::string text;
    std::optional<std::vector<std::uint32_t>> triple;  // nothing: not a version text
  };
  // Leading zeros are allowed and lost in the numbers: "01.002.0003" gives 1, 2, 3. The largest
  // part that fits is 4294967295.
  const std::vector<Case> cases = {
      {"1.10.20", std::vector<std::uint32_t>{1, 10, 20}},
      {"1.10.10", std::vector<std::uint32_t>{1, 10, 10}},
      {"0.0.0", std::vector<std::uint32_t>{0, 0, 0}},
      {"999.999.999", std::vector<std::uint32_t>{999, 999, 999}},
      {"01.002.0003", std::vector<std::uint32_t>{1, 2, 3}},
      {"4294967295.0.0", std::vector<std::uint32_t>{4294967295u, 0, 0}},
      {"1.10", std::nullopt},
      {"1.10.10.10", std::nullopt},
      {"1.10.x", std::nullopt},
      {"1.10.10-rc1", std::nullopt},
      {"abc.def.ghi", std::nullopt},
      {" 1.10.10", std::nullopt},
      {"1.10.10 ", std::nullopt},
      {"1..10", std::nullopt},
      {".1.10", std::nullopt},
      {"1.10.", std::nullopt},
      {"+1.2.3", std::nullopt},
      {"1.2.\xd9\xa3", std::nullopt},  // ARABIC-INDIC DIGIT THREE
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_plain_semver(c.text), c.triple.has_value());
    const auto triple = parse_version(c.text);
    // Stops here on a mismatch, because the comparison below dereferences both optionals.
    ASSERT_EQ(triple.has_value(), c.triple.has_value());
    if (triple) {
      EXPECT_EQ(parts(*triple), *c.triple);
    }
  }
  // A version text whose part does not fit in 32 bits has no triple.
  EXPECT_TRUE(is_plain_semver("4294967296.0.0"));
  EXPECT_FALSE(parse_version("4294967296.0.0"));
  EXPECT_FALSE(parse_version("1.2.99999999999999999999"));
}

TEST(VersionTextTest, OrderAndOurOwnVersion) {
  // Parts compare as numbers; as text "1.9.99" would sort after "1.10.0", since '9' is above '1'.
  EXPECT_LT(*parse_version("1.9.99"), *parse_version("1.10.0"));
  EXPECT_LT(*parse_version("1.10.20"), *parse_version("1.10.21"));
  EXPECT_LT(*parse_version("1.10.20"), *parse_version("2.0.0"));
  EXPECT_EQ(*parse_version("01.10.020"), *parse_version("1.10.20"));
  EXPECT_EQ(package_version(), *parse_version(PACKAGE_VERSION));
}

}  // namespace
