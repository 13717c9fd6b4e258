// The psyche's input files and the operations that move an input through
// them.
#include "live/wrapper/input_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "common/home/kivery.h"
#include "common/platform/write_faults.h"
#include "common/wrapper_shared/taken_inputs.h"
#include "common/wrapper_shared/turn_fault.h"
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

// The operations: an input moves between the poll's file and the record so
// that at every step it stands in at least one, and once a step is over in
// exactly one.
class InputFilesTest : public testing_support::TempHomeTest {
 protected:
  static constexpr std::string_view kId = "t-psyche";
  const std::string first_ = R"(<EVENT type="msg" from="a">one</EVENT>)";
  const std::string second_ = R"(<EVENT type="msg" from="b">two</EVENT>)";
  const std::string signoff_ = R"(<EVENT type="init_signoff" timestamp="t">bye</EVENT>)";
  const std::string stale_ = R"(<EVENT type="stale_signoff" timestamp="t">bye</EVENT>)";

  void SetUp() override {
    testing_support::TempHomeTest::SetUp();
    fs::create_directories(common::kivery::perch_dir(kId));
  }
  static std::vector<std::string> in_poll_file() {
    return common::taken_inputs::load(kId).value_or(std::vector<std::string>{{"<unknown form>"}});
  }
};

TEST_F(InputFilesTest, ATakenInputIsInExactlyOneFileAfterEachStep) {
  EXPECT_FALSE(take_input(kId).input);  // nothing taken: nothing moves
  EXPECT_FALSE(load_pending_turn(kId));

  ASSERT_TRUE(common::taken_inputs::append(kId, first_).ok());
  ASSERT_TRUE(common::taken_inputs::append(kId, second_).ok());
  TakenInput taken = take_input(kId);
  ASSERT_TRUE(taken.input);
  EXPECT_TRUE(taken.saved.ok());
  EXPECT_TRUE(taken.rest.ok());
  EXPECT_EQ(taken.waiting, 1u);
  const PollFileEntry from{first_, 2};
  EXPECT_EQ(*taken.input, (PendingTurn{first_, 0, "", false, from}));
  EXPECT_EQ(load_pending_turn(kId), taken.input);
  EXPECT_EQ(in_poll_file(), std::vector<std::string>{second_});

  // A turn begins, fails, begins again: the record alone holds it.
  PendingTurn& input = *taken.input;
  ASSERT_TRUE(begin_turn(kId, input).ok());
  EXPECT_EQ(load_pending_turn(kId), (PendingTurn{first_, 0, "", true, from}));
  input.session = "0a1b2c3d-1111-4222-8333-444455556666";
  ASSERT_TRUE(end_turn(kId, input, 1).ok());
  EXPECT_EQ(load_pending_turn(kId),
            (PendingTurn{first_, 1, "0a1b2c3d-1111-4222-8333-444455556666", false, from}));
  EXPECT_EQ(in_poll_file(), std::vector<std::string>{second_});

  finish_input(kId);
  EXPECT_FALSE(load_pending_turn(kId));
  // The last one out takes the poll's file with it.
  taken = take_input(kId);
  ASSERT_TRUE(taken.input);
  EXPECT_EQ(taken.input->delivery, second_);
  EXPECT_EQ(taken.waiting, 0u);
  EXPECT_FALSE(fs::exists(common::taken_inputs::taken_inputs_path(kId)));
}

// Where the record cannot be written, the input stays in the poll's file
// only: it is not handed out to run from memory.
TEST_F(InputFilesTest, AnInputWhoseRecordIsNotWrittenStaysInThePollsFile) {
  ASSERT_TRUE(common::taken_inputs::append(kId, first_).ok());
  fs::create_directory(pending_turn_path(kId));  // no file can be renamed over it
  const TakenInput taken = take_input(kId);
  EXPECT_FALSE(taken.input);
  EXPECT_FALSE(taken.saved.ok());
  EXPECT_EQ(in_poll_file(), std::vector<std::string>{first_});
}

// Fails every replacement of the poll's file and every dropped note.
int fail_poll_file_and_note(common::write_faults::Call call, const fs::path& path) {
  if (call != common::write_faults::Call::Create) return 0;
  return path.filename() == "taken-inputs.json" || path.filename() == "dropped-turn.txt" ? ENOSPC
                                                                                         : 0;
}

// A step that failed after the record was written leaves what is owed:
// the input still in the poll's file (removed by leave_poll_file, once and
// for good), or the record of a drop whose note could not be written.
TEST_F(InputFilesTest, WhatAFailedStepLeavesIsMadeGoodAfterwards) {
  ASSERT_TRUE(common::taken_inputs::append(kId, first_).ok());
  ASSERT_TRUE(common::taken_inputs::append(kId, second_).ok());
  common::write_faults::set_injector(fail_poll_file_and_note);
  const TakenInput taken = take_input(kId);
  const auto dropped = drop_input(kId, "the note");
  common::write_faults::set_injector(nullptr);
  ASSERT_TRUE(taken.input);
  EXPECT_TRUE(taken.saved.ok());
  EXPECT_FALSE(taken.rest.ok());
  EXPECT_EQ(taken.raw, (PollFileEntry{first_, 2}));
  EXPECT_EQ(in_poll_file(), (std::vector<std::string>{first_, second_}));
  ASSERT_FALSE(dropped.ok());
  EXPECT_TRUE(dropped.error().starts_with("dropped-turn.txt could not be written: No space left"))
      << dropped.error();
  EXPECT_TRUE(load_pending_turn(kId).has_value());

  ASSERT_TRUE(leave_poll_file(kId, taken.raw).ok());
  EXPECT_EQ(in_poll_file(), std::vector<std::string>{second_});
  ASSERT_TRUE(leave_poll_file(kId, taken.raw).ok());  // gone already: nothing more goes
  EXPECT_EQ(in_poll_file(), std::vector<std::string>{second_});
  ASSERT_TRUE(drop_input(kId, "the note").ok());
  EXPECT_FALSE(load_pending_turn(kId).has_value());
  EXPECT_EQ(load_dropped_note(kId), "the note");
}

// Fails every replacement of the poll's file.
int fail_poll_file(common::write_faults::Call call, const fs::path& path) {
  return call == common::write_faults::Call::Create && path.filename() == "taken-inputs.json" ? EIO
                                                                                              : 0;
}

// What a wrapper started after a stop tells from the record alone: whether
// the input's removal from the poll's file is still owed, never taking an
// identical input queued behind it for the one it moved.
TEST_F(InputFilesTest, ANextStartTellsFromTheRecordWhetherTheRemovalIsOwed) {
  struct Case {
    const char* name;
    std::vector<std::string> queued;
    bool removal_fails;
    bool owed;
    std::vector<std::string> left;  // in the poll's file once made good
  };
  const std::vector<Case> cases{
      {"the removal failed", {first_, second_}, true, true, {second_}},
      {"the removal went through", {first_, second_}, false, false, {second_}},
      {"the same input queued twice", {first_, first_}, false, false, {first_}},
      {"the same input queued twice, the removal failed", {first_, first_}, true, true, {first_}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(pending_turn_path(kId));
    fs::remove(common::taken_inputs::taken_inputs_path(kId));
    for (const auto& input : c.queued) ASSERT_TRUE(common::taken_inputs::append(kId, input).ok());
    if (c.removal_fails) common::write_faults::set_injector(fail_poll_file);
    const TakenInput taken = take_input(kId);
    common::write_faults::set_injector(nullptr);
    ASSERT_TRUE(taken.input);
    EXPECT_EQ(taken.rest.ok(), !c.removal_fails);
    // The wrapper stops; the next one reads the record.
    const auto record = load_pending_turn(kId);
    ASSERT_TRUE(record && record->taken_from);
    const auto owed = still_in_poll_file(kId, *record->taken_from);
    ASSERT_TRUE(owed.ok()) << owed.error();
    EXPECT_EQ(*owed, c.owed);
    ASSERT_TRUE(leave_poll_file(kId, *record->taken_from).ok());
    EXPECT_EQ(in_poll_file(), c.left);
    // Made good once, the next start owes nothing.
    EXPECT_FALSE(*still_in_poll_file(kId, *record->taken_from));
  }
}

TEST_F(InputFilesTest, APollFileOfAnotherFormIsLeftAsItIs) {
  const std::string other = R"({"form":2,"inputs":["x"]})";
  write_file(common::taken_inputs::taken_inputs_path(kId), other);
  const TakenInput taken = take_input(kId);
  EXPECT_TRUE(taken.unknown_form);
  EXPECT_FALSE(taken.input);
  EXPECT_FALSE(load_pending_turn(kId));
  EXPECT_EQ(read_file(common::taken_inputs::taken_inputs_path(kId)), other);
}

// The failed drops outlive the wrapper, privately (they hold the drop's
// text); a list of another form is a newer build's and is never written
// over, and none left takes the file away.
TEST_F(InputFilesTest, FailedDropsAreKeptAndAnotherFormIsLeftAlone) {
  EXPECT_EQ(failed_drops_path(kId), home() / "kivery" / kId / "failed-drops.json");
  EXPECT_EQ(load_failed_drops(kId), FailedDrops{});
  const FailedDrops drops{{"/p/.claude/x-commune.md", {"hard to answer", 3, true}},
                          {"/q/.claude/x-commune.md", {"once", 1, false}}};
  ASSERT_TRUE(save_failed_drops(kId, drops).ok());
  EXPECT_EQ(load_failed_drops(kId), drops);
  struct stat st {};
  ASSERT_EQ(::stat(failed_drops_path(kId).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(save_failed_drops(kId, {}).ok());
  EXPECT_FALSE(fs::exists(failed_drops_path(kId)));

  write_file(failed_drops_path(kId), "{broken");
  EXPECT_EQ(load_failed_drops(kId), FailedDrops{});
  const std::string other = R"({"form":2,"drops":[]})";
  write_file(failed_drops_path(kId), other);
  EXPECT_EQ(load_failed_drops(kId), std::nullopt);
  EXPECT_TRUE(save_failed_drops(kId, drops).ok());
  EXPECT_TRUE(save_failed_drops(kId, {}).ok());
  EXPECT_EQ(read_file(failed_drops_path(kId)), other);
}

// An earlier wrapper's record is written back not running, its count kept.
TEST_F(InputFilesTest, AResumedInputIsNoLongerRunning) {
  PendingTurn left{first_, 2, "s", true};
  ASSERT_TRUE(save_pending_turn(kId, left).ok());
  ASSERT_TRUE(resume_input(kId, left).ok());
  EXPECT_EQ(load_pending_turn(kId), (PendingTurn{first_, 2, "s", false}));
}

// The note reaches the disk before the record goes; the next turn reads it.
TEST_F(InputFilesTest, ADroppedInputLeavesItsNoteAndNoRecord) {
  ASSERT_TRUE(save_pending_turn(kId, {first_, 3, "", false}).ok());
  ASSERT_TRUE(drop_input(kId, "[Dropped input]").ok());
  EXPECT_FALSE(fs::exists(pending_turn_path(kId)));
  EXPECT_EQ(load_dropped_note(kId), "[Dropped input]");
  struct stat st {};
  ASSERT_EQ(::stat(dropped_note_path(kId).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(clear_dropped_note(kId).ok());
  EXPECT_FALSE(load_dropped_note(kId));
}

TEST_F(InputFilesTest, AWaitingInputIsFoldedIntoTheSignoffAsOneStaleRecord) {
  const struct {
    std::string waiting;
    std::string want;
  } cases[] = {
      {"", stale_},
      {first_, first_ + "\n" + stale_},
      {first_ + "\n", first_ + "\n" + stale_},
  };
  for (const auto& c : cases) {
    const SignoffRecord folded = fold_into_signoff(kId, c.waiting, signoff_);
    EXPECT_TRUE(folded.saved.ok());
    EXPECT_EQ(folded.record, (PendingTurn{c.want, 0, "", false})) << c.waiting;
    EXPECT_EQ(load_pending_turn(kId), folded.record) << c.waiting;
  }
}

TEST_F(InputFilesTest, StaleSignoffsFoldAfterTheWaitingInput) {
  ASSERT_TRUE(fold_stale_signoffs(kId, stale_).ok());
  EXPECT_EQ(load_pending_turn(kId), (PendingTurn{stale_, 0, "", false}));
  ASSERT_TRUE(save_pending_turn(kId, {first_, 1, "s", false}).ok());
  ASSERT_TRUE(fold_stale_signoffs(kId, stale_).ok());
  EXPECT_EQ(load_pending_turn(kId), (PendingTurn{first_ + "\n" + stale_, 1, "s", false}));
}

// An input done with whose record stays is written as settled, its owed
// markers with it, and still reads for a previous release (`attempts` and
// `delivery`). Stale signoffs are not folded into it: they would be
// settled unheard.
TEST_F(InputFilesTest, ASettledRecordKeepsItsMarkersAndTakesNoFold) {
  PendingTurn turn{first_, 1, "s", true};
  const std::vector<OwedMarker> markers{{"REPLY", "alice", "a \"quoted\"\nanswer", 7},
                                        {"NOTIFY", "t", "n"}};
  ASSERT_TRUE(settle_input(kId, turn, markers).ok());
  EXPECT_FALSE(turn.running);
  const auto read = load_pending_turn(kId);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, turn);
  EXPECT_TRUE(read->settled);
  EXPECT_EQ(read->markers, markers);
  const auto doc = nlohmann::json::parse(read_file(pending_turn_path(kId)));
  EXPECT_EQ(doc.at("attempts"), 1);
  EXPECT_EQ(doc.at("delivery"), first_);

  EXPECT_FALSE(fold_stale_signoffs(kId, stale_).ok());
  EXPECT_EQ(load_pending_turn(kId), turn);
}

// Signoffs an earlier wrapper had taken are rewritten in place, in both
// files; other inputs stay as they are.
TEST_F(InputFilesTest, TakenSignoffsAreMarkedStaleInBothFiles) {
  ASSERT_TRUE(save_pending_turn(kId, {signoff_, 1, "s", true}).ok());
  ASSERT_TRUE(common::taken_inputs::append(kId, first_).ok());
  ASSERT_TRUE(common::taken_inputs::append(kId, signoff_).ok());
  const StaleMarks marked = mark_signoffs_stale(kId);
  EXPECT_TRUE(marked.pending.ok());
  EXPECT_TRUE(marked.taken.ok());
  EXPECT_EQ(load_pending_turn(kId), (PendingTurn{stale_, 1, "s", true}));
  EXPECT_EQ(in_poll_file(), (std::vector<std::string>{first_, stale_}));
}

}  // namespace
