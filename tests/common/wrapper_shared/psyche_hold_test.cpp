// What holds a running psyche wrapper up, as the listings read it.
#include "common/wrapper_shared/psyche_hold.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "common/home/kivery.h"
#include "common/platform/process.h"
#include "support/temp_home.h"
#include "support/tmpfs_mount.h"
#include "support/tracing_required.h"

namespace fs = std::filesystem;
using namespace common::psyche_hold;
using testing_support::write_file;

namespace {

class PsycheHoldTest : public testing_support::TempHomeTest {};

TEST_F(PsycheHoldTest, SaysWhatHoldsARunningWrapperUpAndNothingElse) {
  const std::uint32_t me = common::process::current_pid();
  EXPECT_EQ(read_hold("t-psyche"), std::nullopt);  // no file
  ASSERT_TRUE(open_hold("t-psyche", me).ok());
  EXPECT_EQ(fs::file_size(hold_path("t-psyche")), HOLD_FILE_SIZE);
  EXPECT_EQ(read_hold("t-psyche"), std::nullopt);  // nothing holds it
  const std::string line =
      "is holding an input: pending-turn.json could not be written: No space left on device";
  ASSERT_TRUE(set_hold("t-psyche", me, line).ok());
  EXPECT_EQ(read_hold("t-psyche"), line);
  EXPECT_EQ(fs::file_size(hold_path("t-psyche")), HOLD_FILE_SIZE);
  // A long line is cut to fit; the file keeps its size.
  ASSERT_TRUE(set_hold("t-psyche", me, "is holding an input: " + std::string(5000, 'x')).ok());
  const auto cut = read_hold("t-psyche");
  ASSERT_TRUE(cut.has_value());
  EXPECT_TRUE(cut->starts_with("is holding an input: xxx"));
  EXPECT_EQ(fs::file_size(hold_path("t-psyche")), HOLD_FILE_SIZE);
  ASSERT_TRUE(set_hold("t-psyche", me, std::nullopt).ok());
  EXPECT_EQ(read_hold("t-psyche"), std::nullopt);
  // The wrapper's end leaves the file saying nothing, for the next one.
  ASSERT_TRUE(set_hold("t-psyche", me, line).ok());
  close_hold("t-psyche");
  EXPECT_EQ(read_hold("t-psyche"), std::nullopt);
  EXPECT_EQ(fs::file_size(hold_path("t-psyche")), HOLD_FILE_SIZE);

  // The file of a wrapper that is gone, or one in another form, says
  // nothing.
  struct Case {
    const char* name;
    std::string text;
  };
  const std::vector<Case> cases{
      {"a pid no process has", R"({"form":1,"pid":4194305,"holding":"is waiting"})"},
      {"another form", R"({"form":2,"pid":)" + std::to_string(me) + R"(,"holding":"x"})"},
      {"half written", R"({"form":1,"pid":)" + std::to_string(me) + R"(,"holding":"is wai)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(hold_path("t-psyche"), c.text);
    EXPECT_EQ(read_hold("t-psyche"), std::nullopt);
  }
}

// On a full file system the hold is still written: the file took its
// blocks when it was made, by this wrapper or by one before it.
TEST_F(PsycheHoldTest, AFullDiskStillTakesTheHold) {
  const fs::path perch = common::kivery::perch_dir("t-psyche");
  testing_support::TmpfsMount mount(perch, "64k");
  if (!mount.ok()) {
    if (testing_support::under_ci()) FAIL() << "cannot mount a tmpfs under CI=true";
    GTEST_SKIP() << "cannot mount a tmpfs here";
  }
  const std::uint32_t me = common::process::current_pid();
  ASSERT_TRUE(open_hold("t-psyche", me).ok());
  // Fill it up.
  {
    std::ofstream filler(perch / "filler", std::ios::binary);
    const std::string block(4096, 'f');
    for (int i = 0; i < 64 && filler; ++i) filler.write(block.data(), block.size());
  }
  std::ofstream probe(perch / "probe", std::ios::binary);
  probe << std::string(8192, 'p');
  probe.close();
  ASSERT_TRUE(probe.fail() || fs::file_size(perch / "probe") < 8192) << "the tmpfs did not fill";

  const std::string line = "is holding an input: pending-turn.json could not be written";
  ASSERT_TRUE(set_hold("t-psyche", me, line).ok());
  EXPECT_EQ(read_hold("t-psyche"), line);
  // A wrapper started after this one ended, the disk still full.
  close_hold("t-psyche");
  ASSERT_TRUE(open_hold("t-psyche", me).ok());
  ASSERT_TRUE(set_hold("t-psyche", me, line).ok());
  EXPECT_EQ(read_hold("t-psyche"), line);
}

}  // namespace
