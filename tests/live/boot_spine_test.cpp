#include "live/boot_spine.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace {

using live::boot_spine::extract_psyche_dead_id;

TEST(BootSpineTest, PsycheDeadReportsAreReadBareOrEnveloped) {
  const struct {
    std::string_view name;
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {"marker followed by nothing", "PSYCHE_DEAD: ", std::nullopt},
      {"marker followed by blanks only", "PSYCHE_DEAD:    \r\n", std::nullopt},
      {"envelope without the marker", R"(<EVENT type="msg" from="x">hello world</EVENT>)",
       std::nullopt},
      {"bare body", "PSYCHE_DEAD: alpha-psyche", "alpha-psyche"},
      {"bare multi-line body", "PSYCHE_DEAD: foo\nother content", "foo"},
      {"inside the message envelope",
       R"(<EVENT type="msg" from="touch-x">PSYCHE_DEAD: alpha-psyche</EVENT>)", "alpha-psyche"},
      {"an escaped line break ends the id",
       R"(<EVENT type="msg" from="touch-x">PSYCHE_DEAD: alpha-psyche<br>more</EVENT>)",
       "alpha-psyche"},
      {"carriage return and line feed", "PSYCHE_DEAD: alpha-psyche\r\n", "alpha-psyche"},
      {"blanks and tabs around the id", "PSYCHE_DEAD:   \talpha_1-psyche \t", "alpha_1-psyche"},
      {"a no-break space after the id", "PSYCHE_DEAD: alpha-psyche\xC2\xA0", "alpha-psyche"},
      {"no length limit", "PSYCHE_DEAD: " + std::string(100, 'a'), std::string(100, 'a')},
      {"a blank inside the id", "PSYCHE_DEAD: alpha psyche", std::nullopt},
      {"a dot inside the id", "PSYCHE_DEAD: alpha.psyche", std::nullopt},
      {"a path", "PSYCHE_DEAD: ../x-psyche", std::nullopt},
      {"a non-ASCII letter", "PSYCHE_DEAD: caf\xC3\xA9-psyche", std::nullopt},
      {"a byte that is no UTF-8", "PSYCHE_DEAD: x\xFF", std::nullopt},
      {"no blank after the colon", "PSYCHE_DEAD:alpha-psyche", std::nullopt},
      {"lower case", "psyche_dead: alpha-psyche", std::nullopt},
      {"marker in the middle of a text", "note PSYCHE_DEAD: alpha-psyche", "alpha-psyche"},
      {"only the first marker counts", "PSYCHE_DEAD: bad id\nPSYCHE_DEAD: good-psyche",
       std::nullopt},
      {"the first of two good reports", "PSYCHE_DEAD: one-psyche\nPSYCHE_DEAD: two-psyche",
       "one-psyche"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = extract_psyche_dead_id(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(*got, *c.want);
    // The id is a view into the message, not a copy.
    EXPECT_GE(got->data(), c.text.data());
    EXPECT_LE(got->data() + got->size(), c.text.data() + c.text.size());
  }
}

}  // namespace
