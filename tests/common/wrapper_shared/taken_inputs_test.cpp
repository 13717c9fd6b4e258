// The inputs the wrapper's inner poll took, waiting for the wrapper.
#include "common/wrapper_shared/taken_inputs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/home/kivery.h"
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
  EXPECT_TRUE(refused.error().starts_with("taken-inputs.json could not be read: "))
      << refused.error();
  EXPECT_TRUE(fs::is_directory(taken_inputs_path("t-psyche") / "inside"));
}

// A poll whose mark failed takes back only its own append, untouched
// since: the file then holds what it held before (nothing: no file). When
// anything else stands there (the wrapper moved the input out, or the file
// changed), nothing is taken and nothing written.
TEST_F(TakenInputsTest, TakeBackRemovesOnlyAnAppendNobodyTouchedSince) {
  struct Case {
    const char* name;
    Inputs before;    // as the poll read it before its append
    Inputs standing;  // the file when the mark failed
    bool taken;
    Inputs after;
  };
  const std::string mine = "<EVENT type=\"msg\" from=\"a\">mine</EVENT>\n";
  const std::vector<Case> cases = {
      {"AloneInTheFile", {}, {mine}, true, {}},
      {"AfterOlderInputs", {"old\n"}, {"old\n", mine}, true, {"old\n"}},
      {"MovedOutByTheWrapper", {}, {}, false, {}},
      {"OlderOnesMovedOutSince", {"old\n"}, {mine}, false, {mine}},
      {"SameTextTwiceBothKept", {mine}, {mine}, false, {mine}},
      {"AnotherAddedAfterIt", {}, {mine, "later\n"}, false, {mine, "later\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(replace("t-psyche", c.standing).ok());
    const auto back = take_back("t-psyche", c.before, mine);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, c.taken);
    EXPECT_EQ(load("t-psyche"), c.after);
    EXPECT_EQ(fs::exists(taken_inputs_path("t-psyche")), !c.after.empty());
  }

  // A file that cannot be read is neither taken from nor written over.
  ASSERT_TRUE(replace("t-psyche", {}).ok());
  fs::create_directories(taken_inputs_path("t-psyche") / "inside");
  const auto refused = take_back("t-psyche", {}, mine);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("taken-inputs.json could not be read: "), std::string::npos)
      << refused.error();
  EXPECT_TRUE(fs::is_directory(taken_inputs_path("t-psyche") / "inside"));
}

}  // namespace
