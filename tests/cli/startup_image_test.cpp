// What keeps kiv's start-up as cheap as a bare process, held by the built
// executable itself: none of these fails a command when it stops holding,
// only every hook gets slower, so the tests are what notices.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_home.h"

namespace {

using testing_support::kiv_exe;

// The standard output of `program args`; fails the test when it does not run.
std::string output_of(const std::string& program, const std::vector<std::string>& args) {
  testing_support::ChildSpec spec;
  spec.program = program;
  spec.args = args;
  testing_support::ChildProcess child(spec);
  const auto end = child.finish(testing_support::WAIT_LIMIT);
  EXPECT_TRUE(end.has_value()) << program;
  if (end) {
    EXPECT_EQ(end->code, 0) << program << ": " << child.err();
  }
  return child.out();
}

// A file that includes <iostream> constructs the standard streams before
// main, in every process; kiv declares them without that (src/cli/cli11.h).
TEST(StartupImageTest, NoFileConstructsTheStandardStreamsBeforeMain) {
  const std::string symbols = output_of("/usr/bin/nm", {kiv_exe().string()});
  ASSERT_NE(symbols.find(" main"), std::string::npos) << "nm gave no symbols";
  EXPECT_EQ(symbols.find("_ZStL8__ioinit"), std::string::npos)
      << "a file of kiv includes <iostream> (or a header that does) before src/cli/cli11.h";
}

// Loading shared libraries (the C++ library above all) costs a hook more
// than all of its own work: kiv is one static image, with no loader.
TEST(StartupImageTest, KivIsOneStaticImage) {
  if (!KIV_LINK_STATIC) GTEST_SKIP() << "built with KIV_LINK other than static, or sanitizers";
  const std::string headers = output_of("/usr/bin/readelf", {"-lW", kiv_exe().string()});
  ASSERT_NE(headers.find("LOAD"), std::string::npos) << headers;
  EXPECT_EQ(headers.find("INTERP"), std::string::npos) << headers;
  EXPECT_EQ(headers.find("DYNAMIC"), std::string::npos) << headers;
}

}  // namespace
