/*
 * Fixes the exact bytes of the status and warning lines in the three ways they come out: as a
 * string, through a FILE* and on standard error. The last test compares against the string
 * builders, so it rests on the tests before it.
 */
#include "common/console.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

using namespace common::console;

namespace {

// Everything written to a temporary FILE*.
template <typename Write>
std::string written_to_file(Write write) {
  std::FILE* f = std::tmpfile();
  // A text no test expects, so a failed tmpfile shows as a mismatch instead of a null stream in
  // use.
  if (f == nullptr) return "<tmpfile failed>";
  write(f);
  // A stream just written must be repositioned before it is read.
  std::rewind(f);
  std::string out;
  char buf[256];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

TEST(Console, StatusLineBytes) {
  const std::string want = "\x1b[36m\xe2\x9c\x96 CLEANED:alpha (session cleanup)\x1b[0m\n";
  EXPECT_EQ(status_line("\xe2\x9c\x96", "CLEANED:alpha (session cleanup)"), want);
  EXPECT_EQ(written_to_file([](std::FILE* f) {
              write_status_line(f, "\xe2\x9c\x96", "CLEANED:alpha (session cleanup)");
            }),
            want);
}

TEST(Console, WarningLineBytes) {
  // U+26A0 with no variation selector after it.
  const std::string want = "\x1b[31m\xe2\x9a\xa0 x\x1b[0m\n";
  EXPECT_EQ(warning_line("x"), want);
  EXPECT_EQ(written_to_file([](std::FILE* f) { write_warning_line(f, "x"); }), want);
}

TEST(Console, PublicLinesGoToStandardErrorOnly) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  eprint_status_line("\xe2\x9c\x96", "CLEANED:alpha (session cleanup)");
  eprint_warning_line("x");
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(err,
            status_line("\xe2\x9c\x96", "CLEANED:alpha (session cleanup)") + warning_line("x"));
  EXPECT_EQ(out, "");
}

}  // namespace
