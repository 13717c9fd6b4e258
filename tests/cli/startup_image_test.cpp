// What keeps kiv's start-up as cheap as a bare process, held by the built
// executable itself: none of these fails a command when it stops holding,
// only every hook gets slower, so the tests are what notices.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <string_view>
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
  if (!KIV_LINK_STATIC) GTEST_SKIP() << "built with KIV_LINK other than static";
  const std::string headers = output_of("/usr/bin/readelf", {"-lW", kiv_exe().string()});
  ASSERT_NE(headers.find("LOAD"), std::string::npos) << headers;
  EXPECT_EQ(headers.find("INTERP"), std::string::npos) << headers;
  EXPECT_EQ(headers.find("DYNAMIC"), std::string::npos) << headers;
}

// The code the hooks run is placed together (cmake/kiv_hot.ld, written by
// bench/hot_functions.sh): the section is there, and every name in its list
// matched code, since a name that matches nothing only costs speed silently.
TEST(StartupImageTest, TheHooksCodeSitsTogetherAndItsListNamesOnlyCodeThatExists) {
  if (!KIV_HOT_SECTION) GTEST_SKIP() << "not linked by the GNU linker";
  const std::string sections = output_of("/usr/bin/readelf", {"-SW", kiv_exe().string()});
  EXPECT_NE(sections.find(" .text.kiv_hot "), std::string::npos) << sections;

  // In the link map, each input-section statement of the output section is
  // followed by the sections it matched, before the next statement.
  std::ifstream map(KIV_LINK_MAP);
  ASSERT_TRUE(map) << "no link map at " << KIV_LINK_MAP;
  bool inside = false;
  std::string statement;
  bool matched = true;
  std::vector<std::string> unmatched;
  int statements = 0;
  for (std::string line; std::getline(map, line);) {
    if (!inside) {
      inside = line.starts_with(".text.kiv_hot");
      continue;
    }
    if (!line.empty() && line[0] != ' ') break;  // the next output section
    const auto first = line.find_first_not_of(' ');
    if (first == std::string::npos) continue;
    const std::string_view rest = std::string_view(line).substr(first);
    // "*(.text.NAME)" and "*libc.a:MEMBER.o(...)"; "*fill*" is padding.
    if (rest.starts_with('*') && !rest.starts_with("*fill*") &&
        rest.find('(') != std::string_view::npos) {
      if (!matched) unmatched.push_back(statement);
      statement = line.substr(first);
      matched = false;
      ++statements;
    } else if (rest.starts_with('.') || rest.starts_with("0x")) {
      matched = true;
    }
  }
  if (!matched) unmatched.push_back(statement);
  EXPECT_TRUE(inside) << "no .text.kiv_hot in the link map";
  EXPECT_GT(statements, 0);
  std::string names;
  for (const auto& s : unmatched) names += "\n  " + s;
  EXPECT_TRUE(unmatched.empty()) << unmatched.size() << " of " << statements
                                 << " names match nothing (run bench/hot_functions.sh):" << names;
}

}  // namespace
