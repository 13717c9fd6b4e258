/*
 * Checks how the wrapper's handoff record is stored as a small JSON file and read back. The
 * WrapperStateForm tests work on explicit paths in a temporary directory, where loading consumes
 * the file. The WrapperStateTest tests go through agent ids under a temporary home, where reading
 * leaves the file in place and an id is validated before a path is built from it.
 */
#include "common/wrapper_shared/wrapper_state.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/home/kivery.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using namespace common::wrapper_state;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::TempHomeTest;
using testing_support::write_file;

namespace {

class WrapperStateTest : public TempHomeTest {};

// Matches on the extension, so a leftover temporary file is found whatever its stem. The directory
// must exist, as the iterator throws otherwise.
std::vector<std::string> tmp_siblings(const fs::path& dir) {
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".tmp") found.push_back(e.path().filename().string());
  }
  return found;
}

TEST(WrapperStateForm, WritesExactFiveLines) {
  TempDir dir;
  const fs::path path = dir.path() / "wrapper-state.json";
  ASSERT_TRUE(write_atomic(path, {"abc-123", 42, 1714000000}).ok());
  // Compares the exact bytes, including field order, two-space indent and no line feed after the
  // closing brace.
  EXPECT_EQ(read_file(path),
            "{\n"
            "  \"session_uuid\": \"abc-123\",\n"
            "  \"gen\": 42,\n"
            "  \"last_fresh_launch_epoch\": 1714000000\n"
            "}");
  EXPECT_TRUE(tmp_siblings(dir.path()).empty());
}

TEST(WrapperStateForm, WriteReplacesAndLeavesNoTemporaryFile) {
  TempDir dir;
  const fs::path path = dir.path() / "wrapper-state.json";
  ASSERT_TRUE(write_atomic(path, {"first", 1, 1}).ok());
  // The negative epoch shows that the field is signed and survives the round trip.
  ASSERT_TRUE(write_atomic(path, {"second", 2, -5}).ok());
  EXPECT_FALSE(fs::exists(dir.path() / "wrapper-state.json.tmp"));
  EXPECT_TRUE(tmp_siblings(dir.path()).empty());
  EXPECT_EQ(load_and_delete(path), (WrapperHandoffState{"second", 2, -5}));
}

// The path-level write does not create parent directories; write_wrapper_state does that for the
// perch.
TEST(WrapperStateForm, WriteIntoMissingDirectoryFails) {
  TempDir dir;
  EXPECT_FALSE(write_atomic(dir.path() / "nope" / "wrapper-state.json", {"a", 1, 1}).ok());
}

TEST(WrapperStateForm, RoundTripConsumesTheFile) {
  TempDir dir;
  const fs::path path = dir.path() / "wrapper-state.json";
  const WrapperHandoffState state{"abc-123", 42, 1714000000};
  ASSERT_TRUE(write_atomic(path, state).ok());
  EXPECT_EQ(load_and_delete(path), state);
  EXPECT_FALSE(fs::exists(path));
  // A second load finds nothing, so one written record is handed over at most once.
  EXPECT_EQ(load_and_delete(path), std::nullopt);
}

// Text that is not a record is still consumed, so a bad file is not met again on the next load.
TEST(WrapperStateForm, LoadAndDeleteRemovesMalformedFile) {
  TempDir dir;
  const fs::path path = dir.path() / "wrapper-state.json";
  write_file(path, "not json");
  EXPECT_EQ(load_and_delete(path), std::nullopt);
  EXPECT_FALSE(fs::exists(path));
}

// The byte 0xff cannot occur in UTF-8. Such a file also yields nothing, but unlike malformed JSON
// it stays on disk.
TEST(WrapperStateForm, LoadAndDeleteKeepsUnreadableFile) {
  TempDir dir;
  const fs::path path = dir.path() / "wrapper-state.json";
  write_file(path, "{\"session_uuid\":\"\xff\",\"gen\":1,\"last_fresh_launch_epoch\":1}");
  EXPECT_EQ(load_and_delete(path), std::nullopt);
  EXPECT_TRUE(fs::exists(path));
}

TEST(WrapperStateForm, WhatReadsAsARecord) {
  const WrapperHandoffState base{"u", 7, 1000};
  // Accepted forms come first: keys in a different order, an unknown extra key, and a plain array
  // holding the three values in field order. A missing or repeated field, a wrong type or an array
  // of another length gives nothing. Limits are tested on both sides: gen takes 4294967295 but not
  // 4294967296 or -1, and the epoch takes the whole signed 64-bit range but not
  // 9223372036854775808.
  const std::pair<const char*, std::optional<WrapperHandoffState>> cases[] = {
      {R"({"session_uuid":"u","gen":7,"last_fresh_launch_epoch":1000})", base},
      {R"({"last_fresh_launch_epoch":1000,"gen":7,"session_uuid":"u"})", base},
      {R"({"session_uuid":"u","gen":7,"last_fresh_launch_epoch":1000,"extra":[1]})", base},
      {R"(["u",7,1000])", base},
      {R"({"session_uuid":"u","gen":4294967295,"last_fresh_launch_epoch":-9223372036854775808})",
       WrapperHandoffState{"u", 4294967295u, INT64_MIN}},
      {R"({"session_uuid":"u","gen":0,"last_fresh_launch_epoch":9223372036854775807})",
       WrapperHandoffState{"u", 0, INT64_MAX}},
      // Malformed from here on.
      {R"({"session_uuid":"u","last_fresh_launch_epoch":1000})", std::nullopt},
      {R"({"session_uuid":"u","gen":7,"gen":8,"last_fresh_launch_epoch":1000})", std::nullopt},
      {R"({"session_uuid":1,"gen":7,"last_fresh_launch_epoch":1000})", std::nullopt},
      {R"({"session_uuid":"u","gen":"7","last_fresh_launch_epoch":1000})", std::nullopt},
      {R"({"session_uuid":"u","gen":-1,"last_fresh_launch_epoch":1000})", std::nullopt},
      {R"({"session_uuid":"u","gen":4294967296,"last_fresh_launch_epoch":1000})", std::nullopt},
      {R"({"session_uuid":"u","gen":7.5,"last_fresh_launch_epoch":1000})", std::nullopt},
      {R"({"session_uuid":"u","gen":7,"last_fresh_launch_epoch":9223372036854775808})",
       std::nullopt},
      {R"({"session_uuid":"u","gen":7,"last_fresh_launch_epoch":null})", std::nullopt},
      {R"(["u",7])", std::nullopt},
      {R"(["u",7,1000,1])", std::nullopt},
      {R"("u")", std::nullopt},
      {"not valid json {{", std::nullopt},
      {"", std::nullopt},
  };
  TempDir dir;
  const fs::path path = dir.path() / "wrapper-state.json";
  for (const auto& [text, want] : cases) {
    // Written anew for each case, because the load before it deleted the file.
    write_file(path, text);
    EXPECT_EQ(load_and_delete(path), want) << text;
  }
}

TEST(WrapperStateForm, DebugTextNamesRecordAndFields) {
  EXPECT_EQ(debug_string({"abc-123", 42, 1714000000}),
            "WrapperHandoffState { session_uuid: \"abc-123\", gen: 42, "
            "last_fresh_launch_epoch: 1714000000 }");
}

TEST_F(WrapperStateTest, PathIsInThePerchDirectory) {
  EXPECT_EQ(wrapper_state_path("consistency-psyche"),
            common::kivery::perch_dir("consistency-psyche") / "wrapper-state.json");
  // Working out the path must not create the perch directory as a side effect.
  EXPECT_FALSE(fs::exists(common::kivery::perch_dir("consistency-psyche")));
}

TEST_F(WrapperStateTest, WriteCreatesPerchDirectoryAndReadsBack) {
  const WrapperHandoffState state{"e0616fa0-1234-5678-9abc-deadbeefcafe", 7, 1714000000};
  ASSERT_TRUE(write_wrapper_state("alpha-psyche", state).ok());
  // The path is spelled out from the home here, which pins the layout independently of perch_dir.
  EXPECT_TRUE(fs::is_directory(home() / "kivery" / "alpha-psyche"));
  EXPECT_TRUE(tmp_siblings(home() / "kivery" / "alpha-psyche").empty());
  EXPECT_EQ(read_wrapper_state("alpha-psyche"), state);
}

TEST_F(WrapperStateTest, ReadsLeaveTheFileInPlace) {
  const WrapperHandoffState state{"11111111-2222-3333-4444-555555555555", 1, 1000000000};
  ASSERT_TRUE(write_wrapper_state("alpha-psyche", state).ok());
  // The second pass would fail if the first read had consumed or changed the file.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(read_wrapper_state("alpha-psyche"), state);
    EXPECT_TRUE(fs::exists(wrapper_state_path("alpha-psyche")));
  }
}

TEST_F(WrapperStateTest, MissingFileGivesNothingAndCreatesNoPerch) {
  EXPECT_EQ(read_wrapper_state("never-spawned-psyche"), std::nullopt);
  // A read for an unknown agent must leave no directory behind.
  EXPECT_FALSE(fs::exists(home() / "kivery" / "never-spawned-psyche"));
}

TEST_F(WrapperStateTest, MalformedFileIsLeftForTheCaller) {
  const fs::path path = wrapper_state_path("bad-psyche");
  write_file(path, "not valid json {{");
  EXPECT_EQ(read_wrapper_state("bad-psyche"), std::nullopt);
  // Unlike load_and_delete, reading by id keeps the malformed text, byte for byte.
  EXPECT_EQ(read_file(path), "not valid json {{");
}

TEST_F(WrapperStateTest, IllFormedIdsNeverReachThePath) {
  // A file the escaping id would point at, outside any perch directory.
  write_file(home() / "wrapper-state.json",
             R"({"session_uuid":"u","gen":1,"last_fresh_launch_epoch":1})");
  EXPECT_EQ(read_wrapper_state(".."), std::nullopt);

  // Unchecked, this id would resolve to home/escape, which is why that directory is looked for
  // below. The dots and the slash are outside the permitted characters, and the error quotes the
  // id as given.
  const common::Status written = write_wrapper_state("../escape", {"u", 1, 1});
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), "invalid agent_id '../escape': must match [A-Za-z0-9_-]{1,64}");
  EXPECT_FALSE(fs::exists(home() / "escape"));
  EXPECT_EQ(read_file(home() / "wrapper-state.json"),
            R"({"session_uuid":"u","gen":1,"last_fresh_launch_epoch":1})");
}

}  // namespace
