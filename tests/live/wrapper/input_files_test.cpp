// The input of a turn that waits for a good run, in the psyche's perch.
#include "live/wrapper/input_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/kivery.h"
#include "common/wrapper/turn_fault.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using namespace live::wrapper;
using testing_support::read_file;
using testing_support::write_file;

namespace {

class PendingTurnTest : public testing_support::TempHomeTest {};

TEST_F(PendingTurnTest, KeptWholeAndPrivateUntilCleared) {
  EXPECT_EQ(pending_turn_path("t-psyche"), home() / "kivery" / "t-psyche" / "pending-turn.json");
  EXPECT_EQ(load_pending_turn("t-psyche"), std::nullopt);
  fs::create_directories(common::kivery::perch_dir("t-psyche"));

  const PendingTurn turn{"<EVENT type=\"msg\" from=\"a\">x &amp; \"y\"</EVENT>\n\xE2\x9C\x93", 2,
                         "0a1b2c3d-1111-4222-8333-444455556666", true};
  ASSERT_TRUE(save_pending_turn("t-psyche", turn).ok());
  EXPECT_EQ(load_pending_turn("t-psyche"), turn);
  struct stat st {};
  ASSERT_EQ(::stat(pending_turn_path("t-psyche").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  clear_pending_turn("t-psyche");
  EXPECT_FALSE(fs::exists(pending_turn_path("t-psyche")));
  clear_pending_turn("t-psyche");  // nothing there: nothing to do
}

// A psyche perch directory that is a link (planted while the kivery was
// open to others) gets none of the wrapper's files: nothing is created
// where it points.
TEST_F(PendingTurnTest, APerchDirectoryThatIsALinkGetsNothing) {
  const fs::path elsewhere = root() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, common::kivery::perch_dir("t-psyche"));
  EXPECT_FALSE(save_pending_turn("t-psyche", PendingTurn{"x", 1, "", false}).ok());
  EXPECT_FALSE(save_dropped_note("t-psyche", "x").ok());
  EXPECT_FALSE(common::turn_fault::write_first_turn(
                   "t-psyche", {common::turn_fault::FirstTurn::State::Running, std::nullopt})
                   .ok());
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(PendingTurnTest, AFileThatDoesNotParseCountsAsAbsent) {
  const std::pair<std::string, std::optional<PendingTurn>> cases[] = {
      {"{broken", std::nullopt},
      {"[]", std::nullopt},
      {R"({"attempts":1})", std::nullopt},
      {R"({"delivery":"d"})", std::nullopt},
      {R"({"attempts":-1,"delivery":"d"})", std::nullopt},
      {R"({"attempts":"1","delivery":"d"})", std::nullopt},
      {R"({"attempts":1,"delivery":"d","attempts":2})", std::nullopt},
      // A previous release writes these two fields only.
      {R"({"attempts":1,"delivery":"d"})", PendingTurn{"d", 1, "", false}},
      {R"({"attempts":1,"delivery":"d","session":"s","running":true})",
       PendingTurn{"d", 1, "s", true}},
      // A field of another type says nothing.
      {R"({"attempts":1,"delivery":"d","session":7,"running":"yes"})",
       PendingTurn{"d", 1, "", false}},
      // More turns than any wrapper begins count as all of them.
      {R"({"attempts":99,"delivery":"d"})", PendingTurn{"d", MAX_TURN_ATTEMPTS, "", false}},
  };
  for (const auto& [text, want] : cases) {
    write_file(pending_turn_path("t-psyche"), text);
    EXPECT_EQ(load_pending_turn("t-psyche"), want) << text;
  }
}

}  // namespace
