/*
 * Checks when a project counts as drifted and how an agent's wish not to be asked again is kept.
 * The wish is an empty marker file named after the agent and project, so its existence alone
 * carries the answer. The writing, reading and path functions share one naming rule, and a name
 * outside it never becomes a file. The drift rule itself compares two stamps in memory, and the
 * marker plays no part in it.
 */
#include "live/drift.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_home.h"

namespace fs = std::filesystem;
using common::git::Stamp;
using live::context::is_suppressed;
using live::context::project_drifted;
using live::context::suppress_drift_result;
using live::context::suppression_marker_path;
using testing_support::read_file;
using testing_support::write_file;

namespace {

class DriftTest : public testing_support::TempHomeTest {};

TEST_F(DriftTest, SuppressWritesEmptyMarkerTwice) {
  EXPECT_FALSE(fs::exists(home() / "suppressions"));
  ASSERT_TRUE(suppress_drift_result("alpha", "myproject").ok());
  // Suppressing again must succeed on the existing marker, since the caller need not check first.
  ASSERT_TRUE(suppress_drift_result("alpha", "myproject").ok());
  // Two underscores join the agent id and the project, in that order.
  const fs::path marker = home() / "suppressions" / "alpha__myproject.marker";
  ASSERT_TRUE(fs::is_regular_file(marker));
  EXPECT_EQ(read_file(marker), "");
  EXPECT_TRUE(is_suppressed("alpha", "myproject"));
  ASSERT_TRUE(suppress_drift_result("x", "p").ok());
  EXPECT_TRUE(fs::exists(home() / "suppressions" / "x__p.marker"));
}

TEST_F(DriftTest, InvalidNamesAreRefusedAndWriteNothing) {
  // The error repeats the value that was refused, whether id or project. The id is checked first:
  // in the last row both are bad and only "bad id" is named.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"", "p", "INVALID_ID:"},
      {"alpha", "", "INVALID_ID:"},
      {"alpha", "foo/bar", "INVALID_ID:foo/bar"},
      {"alpha", "a b", "INVALID_ID:a b"},
      {"../etc", "myproj", "INVALID_ID:../etc"},
      {"alpha", "my.proj", "INVALID_ID:my.proj"},
      {"bad id", "bad proj", "INVALID_ID:bad id"},
  };
  for (const auto& [id, project, want] : cases) {
    auto r = suppress_drift_result(id, project);
    ASSERT_FALSE(r.ok()) << id << " " << project;
    EXPECT_EQ(r.error(), want);
  }
  // Validation comes before any directory is created, so not even an empty suppressions folder is
  // left.
  EXPECT_FALSE(fs::exists(home() / "suppressions"));
}

TEST_F(DriftTest, IsSuppressedPerPair) {
  EXPECT_FALSE(is_suppressed("a", "p"));
  // The marker is written by hand here, so the lookup is tested apart from the function that
  // normally creates it.
  write_file(home() / "suppressions" / "a__p.marker", "");
  EXPECT_TRUE(is_suppressed("a", "p"));
  EXPECT_FALSE(is_suppressed("a", "q"));
  EXPECT_FALSE(is_suppressed("b", "p"));
  // Names that could never have a marker simply count as not suppressed; the lookup has no error
  // to return.
  EXPECT_FALSE(is_suppressed("a", "p.x"));
  EXPECT_FALSE(is_suppressed("a", "../suppressions/a__p"));
}

TEST_F(DriftTest, MarkerPathAndRefusal) {
  auto path = suppression_marker_path("a", "p");
  ASSERT_TRUE(path.ok());
  EXPECT_TRUE(path->string().ends_with("a__p.marker"));
  auto refused = suppression_marker_path("a", "p/../../x");
  ASSERT_FALSE(refused.ok());
  // The path function words its refusal differently from suppress_drift_result, which answers with
  // INVALID_ID: and the value.
  EXPECT_EQ(refused.error(), "self_id / project must be [a-zA-Z0-9_-] (T-23-13 mitigation)");
}

TEST(DriftRule, Table) {
  const Stamp base{"m", "proj", "main", "abc", "s"};
  // Returns a changed copy, so base stays the same for every row.
  auto with = [&](auto change) {
    Stamp s = base;
    change(s);
    return s;
  };
  struct Case {
    const char* name;
    std::optional<Stamp> stored;
    Stamp current;
    bool want;
  };
  // Drift needs the same project, compared with case, and a difference in machine, branch or head;
  // the subject does not count. A field absent on one side is a difference, absent on both it is
  // not. The rows for another project also change the branch, so they would report drift if the
  // project check were dropped or ignored case.
  const std::vector<Case> cases = {
      {"nothing differs", base, base, false},
      {"only the subject differs", with([](Stamp& s) { s.head_subject = "other"; }), base, false},
      {"branch differs", with([](Stamp& s) { s.branch = "old"; }), base, true},
      {"head differs", with([](Stamp& s) { s.head_sha = "000"; }), base, true},
      {"machine differs", with([](Stamp& s) { s.machine = "m2"; }), base, true},
      {"branch absent on one side", with([](Stamp& s) { s.branch.reset(); }), base, true},
      {"git fields absent on both sides",
       with([](Stamp& s) { s.branch.reset(), s.head_sha.reset(), s.head_subject.reset(); }),
       with([](Stamp& s) { s.branch.reset(), s.head_sha.reset(), s.head_subject.reset(); }), false},
      {"other project", with([](Stamp& s) { s.project = "other", s.branch = "x"; }), base, false},
      {"project differs in case only", with([](Stamp& s) { s.project = "Proj", s.branch = "x"; }),
       base, false},
      {"no stored stamp", std::nullopt, base, false},
      {"project with a dot", Stamp{"m", "my.proj", "old", "abc", "s"},
       Stamp{"m", "my.proj", "main", "abc", "s"}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(project_drifted(c.stored, c.current), c.want) << c.name;
}

}  // namespace
