/*
 * Checks how a live agent's psyche status is kept as one JSON file per id under the home's status
 * directory. Some tests write a status through the library and compare the file's exact text or
 * the value read back; others put raw text in the file and check what the reader makes of it. The
 * reader returns an optional, so a missing file, malformed JSON and an invalid id come back as
 * nullopt.
 */
#include "live/psyche_status.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/home/kivery.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using live::context::psyche_status_path;
using live::context::PsycheStatus;
using live::context::read_psyche_status;
using live::context::write_psyche_status;
using testing_support::read_file;
using testing_support::write_file;

namespace {

class PsycheStatusTest : public testing_support::TempHomeTest {};

TEST_F(PsycheStatusTest, RoundTripAndExactText) {
  const PsycheStatus s{0, "t-psyche-0-00-00", "2026-05-20T08:00:00-07:00"};
  write_psyche_status("t", s);
  EXPECT_EQ(read_file(home() / "status" / "t.json"),
            "{\n  \"generation\": 0,\n  \"session_name\": \"t-psyche-0-00-00\",\n"
            "  \"last_started\": \"2026-05-20T08:00:00-07:00\"\n}");
  EXPECT_EQ(read_psyche_status("t"), s);
  // 4294967295 is the largest 32-bit unsigned value and must survive the round trip; ReadTable
  // refuses 4294967296, one more.
  const PsycheStatus max{4294967295u, "x", "y"};
  write_psyche_status("t", max);
  EXPECT_EQ(read_psyche_status("t"), max);
}

TEST_F(PsycheStatusTest, ReadTable) {
  const PsycheStatus want{3, "n", "s"};
  // Refusal is strict: 3.0 does not count as an integer, a repeated key is refused even with equal
  // values, and text after the closing brace spoils the file. Key order, outer whitespace and an
  // unknown key such as pid do not matter.
  const std::vector<std::pair<std::string, std::optional<PsycheStatus>>> cases = {
      {"{}", std::nullopt},
      {R"({"generation": 3, "session_name": "n"})", std::nullopt},
      {R"({"generation": -1, "session_name": "n", "last_started": "s"})", std::nullopt},
      {R"({"generation": 4294967296, "session_name": "n", "last_started": "s"})", std::nullopt},
      {R"({"generation": 3.5, "session_name": "n", "last_started": "s"})", std::nullopt},
      {R"({"generation": 3.0, "session_name": "n", "last_started": "s"})", std::nullopt},
      {R"({"generation": "3", "session_name": "n", "last_started": "s"})", std::nullopt},
      {R"({"generation": 3, "session_name": 1, "last_started": "s"})", std::nullopt},
      {R"({"generation": 3, "session_name": "n", "last_started": null})", std::nullopt},
      {R"({"generation": 3, "session_name": "n", "last_started": "s"} x)", std::nullopt},
      {R"({"generation": 3, "generation": 3, "session_name": "n", "last_started": "s"})",
       std::nullopt},
      {R"([3, "n", "s"])", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
      {R"({"last_started": "s", "generation": 3, "session_name": "n"})", want},
      {" \n{\"generation\":3,\"session_name\":\"n\",\"last_started\":\"s\",\"pid\":9}\n ", want},
  };
  for (const auto& [text, expected] : cases) {
    write_file(home() / "status" / "t.json", text);
    EXPECT_EQ(read_psyche_status("t"), expected) << text;
  }
  write_file(home() / "status" / "t.json", "{\"generation\": 3, \"session_name\": \"n\xff\"}");
  EXPECT_EQ(read_psyche_status("t"), std::nullopt);
}

TEST_F(PsycheStatusTest, MissingFileAndDirectory) {
  EXPECT_EQ(read_psyche_status("nobody"), std::nullopt);
  // With the directory gone, the write has to create it again before it can place the file.
  fs::remove_all(home() / "status");
  write_psyche_status("fresh", PsycheStatus{1, "a", "b"});
  EXPECT_TRUE(fs::exists(home() / "status" / "fresh.json"));
  EXPECT_EQ(psyche_status_path("fresh"), common::kivery::status_dir() / "fresh.json");
}

TEST_F(PsycheStatusTest, InvalidIdTouchesNothing) {
  // Joined unchecked to the status directory, ../x would name x.json in the home itself, so both
  // that place and the directory are looked at afterwards.
  write_psyche_status("../x", PsycheStatus{1, "a", "b"});
  EXPECT_EQ(read_psyche_status("../x"), std::nullopt);
  EXPECT_FALSE(fs::exists(home() / "x.json"));
  EXPECT_FALSE(fs::exists(home() / "status" / "x.json"));
}

}  // namespace
