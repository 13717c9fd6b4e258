/*
 * Checks that the program is looked for at bin/psmux.exe under the home directory, and that a
 * message is framed as one header line naming the sender, then the body as given. The lookup tests
 * run in a temporary home; the framing test needs none.
 */
#include "common/process/psmux.h"

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace fs = std::filesystem;
using namespace common::psmux;
using testing_support::TempHomeTest;
using testing_support::write_file;

namespace {

class PsmuxTest : public TempHomeTest {};

TEST_F(PsmuxTest, MissingProgramIsNotFoundAndBinDirIsCreated) {
  auto located = Psmux::locate();
  ASSERT_FALSE(located.ok());
  const fs::path expected = home() / "bin" / "psmux.exe";
  EXPECT_EQ(located.error(), "psmux.exe not found at " + expected.string());
  EXPECT_TRUE(fs::is_directory(home() / "bin"));
}

TEST_F(PsmuxTest, LocatesProgramInBinDir) {
  const fs::path exe = home() / "bin" / "psmux.exe";
  // An empty file is enough: the lookup does not depend on its content.
  write_file(exe, "");
  auto located = Psmux::locate();
  ASSERT_TRUE(located.ok()) << located.error();
  EXPECT_EQ(located->path(), exe);
}

TEST(PsmuxFrame, HeaderThenBodyUnchanged) {
  const std::pair<const char*, const char*> cases[] = {
      {"hello world", "--- [INCOMING] message from agent-a ---\nhello world"},
      {"", "--- [INCOMING] message from agent-a ---\n"},
      {"line1\nline2\n", "--- [INCOMING] message from agent-a ---\nline1\nline2\n"},
  };
  for (const auto& [body, want] : cases) EXPECT_EQ(frame_message("agent-a", body), want);
  // With position 0, rfind matches only at the very start.
  EXPECT_EQ(frame_message("agent-a", "x").rfind(INCOMING_MARKER, 0), 0u);
}

}  // namespace
