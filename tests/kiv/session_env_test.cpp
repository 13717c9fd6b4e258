/*
 * Checks the text handling for shell export lines: quoting a value, building the lines, reading
 * the KIV path back and replacing it. The tests pass strings in and compare what comes back,
 * without touching a file. Writing and parsing must agree on the escapes, so that a path sent
 * through exe_lines returns unchanged from parse_kiv_from_env_file.
 */
#include "kiv/session_env.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace se = kiv::session_env;

namespace {

TEST(SessionEnvTest, EscapesTheFourShellCharactersOnly) {
  EXPECT_EQ(se::escape_value("/home/u/.claude/plugins/cache/nuq/1.10.20/kiv"),
            "/home/u/.claude/plugins/cache/nuq/1.10.20/kiv");
  EXPECT_EQ(se::escape_value("0b7c5f52-4a0e-4d35-9d0e-3b1f2f0c9a11"),
            "0b7c5f52-4a0e-4d35-9d0e-3b1f2f0c9a11");
  // The single quote stays bare because it means nothing to the shell inside double quotes.
  EXPECT_EQ(se::escape_value(R"(a\b"c$d`e'f)"), R"(a\\b\"c\$d\`e'f)");
}

TEST(SessionEnvTest, RefusesValuesWithControlCharacters) {
  EXPECT_EQ(se::export_line("KIV_SESSION_ID", "ab\"c"), "export KIV_SESSION_ID=\"ab\\\"c\"\n");
  for (const char* bad : {"a\nb", "a\rb", "a\tb", "a\x7f"}) {
    EXPECT_EQ(se::export_line("KIV_SESSION_ID", bad), std::nullopt);
    EXPECT_EQ(se::exe_lines(bad), std::nullopt);
    EXPECT_EQ(se::rewrite_exe_lines("export KIV=\"x\"\n", bad), std::nullopt);
  }
  EXPECT_EQ(se::exe_lines("/p/kiv"), "export KIV=\"/p/kiv\"\nexport LIVE=\"/p/kiv live\"\n");
}

TEST(SessionEnvTest, ParsesTheLastClosedKivLine) {
  struct Case {
    std::string text;
    std::optional<std::string> kiv;
  };
  // A later line wins only if its quote closes: /a is kept although /unclosed follows it. In the
  // last case the backslash before n survives, since n is not one of the four escaped characters.
  const std::vector<Case> cases = {
      {"export KIV=\"/old/path/kiv.exe\"\nexport LIVE=\"/old/path/kiv.exe live\"\n"
       "export KIV=\"/new/path/kiv.exe\"\n",
       "/new/path/kiv.exe"},
      {"export KIV_SESSION_ID=\"abc\"\n", std::nullopt},
      {"", std::nullopt},
      {"export KIV=\"/a\"\r\nexport KIV=\"/unclosed\r\n", "/a"},
      {"export KIV=/bare\n", std::nullopt},
      {"export KIV=\"/a\" # trailing\n", "/a"},
      {"export KIV=\"/x\\\\y\\\"z\\$w\\`v\\n\"", "/x\\y\"z$w`v\\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(se::parse_kiv_from_env_file(c.text), c.kiv) << c.text;
  }
}

TEST(SessionEnvTest, EscapesRoundTripThroughTheParser) {
  for (const std::string value : {"/plain/kiv", R"(/we"ird$dir`x\y/kiv)", "\\\\\"", "$"}) {
    const auto lines = se::exe_lines(value);
    ASSERT_TRUE(lines);
    EXPECT_EQ(se::parse_kiv_from_env_file(*lines), value);
  }
}

TEST(SessionEnvTest, RewritesKivAndLiveLinesOnly) {
  // CRLF becomes LF even on the KIV_SESSION_ID line, and both KIV lines are replaced where they
  // stand, not merged.
  EXPECT_EQ(se::rewrite_exe_lines("export KIV=\"A\"\r\nexport LIVE=\"A live\"\r\n"
                                  "export KIV_SESSION_ID=\"s\"\r\nexport KIV=\"B\"\r\n",
                                  "/n/kiv"),
            "export KIV=\"/n/kiv\"\nexport LIVE=\"/n/kiv live\"\nexport KIV_SESSION_ID=\"s\"\n"
            "export KIV=\"/n/kiv\"\n");
  // An unquoted KIV line is replaced too, though the parser would skip it. No LIVE line is added,
  // but the missing final newline is.
  EXPECT_EQ(se::rewrite_exe_lines("# note\nexport KIV=broken", "/n"),
            "# note\nexport KIV=\"/n\"\n");
  EXPECT_EQ(se::rewrite_exe_lines("a\n\nb", "/n"), "a\n\nb\n");
}

}  // namespace
