// The inputs the wrapper's inner poll took, waiting for the wrapper.
#include "common/wrapper/taken_inputs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/kivery.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using namespace common::taken_inputs;
using testing_support::read_file;
using testing_support::write_file;
using Inputs = std::vector<std::string>;

namespace {

class TakenInputsTest : public testing_support::TempHomeTest {};

TEST_F(TakenInputsTest, AppendedInOrderPrivateAndRemovedWhenEmpty) {
  EXPECT_EQ(taken_inputs_path("t-psyche"), home() / "kivery" / "t-psyche" / "taken-inputs.json");
  EXPECT_EQ(load("t-psyche"), Inputs{});
  ASSERT_TRUE(append("t-psyche", "<EVENT type=\"msg\" from=\"a\">one</EVENT>\n").ok());
  ASSERT_TRUE(append("t-psyche", "two \xE2\x9C\x93\n").ok());
  EXPECT_EQ(load("t-psyche"),
            (Inputs{"<EVENT type=\"msg\" from=\"a\">one</EVENT>\n", "two \xE2\x9C\x93\n"}));
  struct stat st {};
  ASSERT_EQ(::stat(taken_inputs_path("t-psyche").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(replace("t-psyche", {"two \xE2\x9C\x93\n"}).ok());
  EXPECT_EQ(load("t-psyche"), Inputs{"two \xE2\x9C\x93\n"});
  ASSERT_TRUE(replace("t-psyche", {}).ok());
  EXPECT_FALSE(fs::exists(taken_inputs_path("t-psyche")));
}

// A file another build wrote in a form this one does not know is left
// exactly as it is; one that does not parse counts as empty.
TEST_F(TakenInputsTest, AFormThisBuildDoesNotKnowIsLeftAlone) {
  fs::create_directories(common::kivery::perch_dir("t-psyche"));
  const std::string newer = R"({"form":2,"inputs":[{"text":"x"}]})";
  write_file(taken_inputs_path("t-psyche"), newer);
  EXPECT_EQ(load("t-psyche"), std::nullopt);
  EXPECT_FALSE(append("t-psyche", "y\n").ok());
  EXPECT_EQ(read_file(taken_inputs_path("t-psyche")), newer);

  for (const std::string broken : {"{broken", "[]", R"({"inputs":["x"]})"}) {
    write_file(taken_inputs_path("t-psyche"), broken);
    EXPECT_EQ(load("t-psyche"), Inputs{}) << broken;
  }
  ASSERT_TRUE(append("t-psyche", "y\n").ok());
  EXPECT_EQ(load("t-psyche"), Inputs{"y\n"});
}

// A file that is there and cannot be read is not read as empty: nothing is
// taken from it, added to it or written over it, and the error names the
// file and the cause.
TEST_F(TakenInputsTest, AFileThatCannotBeReadIsNotReadAsEmpty) {
  fs::create_directories(taken_inputs_path("t-psyche") / "inside");
  const Contents contents = read("t-psyche");
  ASSERT_TRUE(contents.error.has_value());
  EXPECT_TRUE(contents.inputs.empty());
  EXPECT_EQ(load("t-psyche"), std::nullopt);
  const auto refused = append("t-psyche", "y\n");
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().starts_with("taken-inputs.json could not be read: ")) << refused.error();
  EXPECT_TRUE(fs::is_directory(taken_inputs_path("t-psyche") / "inside"));
}

}  // namespace
