// The home on a real ext4 whose blocks (1 KiB, as mkfs makes for small file
// systems) are smaller than a memory page, filled by another writer, met by
// the built kiv: sends into a perch's spool and the hooks that show it.
// SQLite keeps the spool's log index in a shared mapping, and on such a
// file system the index's file has holes; a write through the mapping to a
// hole on a full disk is a SIGBUS. Here no command dies of a signal: each
// either does its job or says in one line which file the disk refused and
// why, with exit code 1, and a send that said it delivered is shown once
// the room is back.
//
// Making and mounting the file system needs privileges: where they are
// refused the tests say so and skip, except under CI=true, where that is a
// failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/child_process.h"
#include "support/loop_mount.h"
#include "support/perch_fixture.h"
#include "support/temp_home.h"
#include "support/tmpfs_mount.h"
#include "support/tracing_required.h"

namespace fs = std::filesystem;
using testing_support::Exhaust;
using testing_support::Filler;
using testing_support::LoopMount;
using testing_support::RunResult;

namespace {

constexpr std::uint64_t kDiskBytes = 16ull << 20;
constexpr unsigned kBlockSize = 1024;
constexpr const char* kSession = "5b0c1d2e-3f40-4a51-8b62-7c8d9e0fa1b2";

std::string hook_input() {
  return std::string(R"({"session_id":")") + kSession + R"(","hook_event_name":"PreToolUse"})";
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// What a command on the full disk may end in: its job done (exit 0), or
// exit 1 with one line that names a file of the home and says the disk had
// no room.
void expect_done_or_refused(const RunResult& r, const std::string& what) {
  SCOPED_TRACE(what);
  ASSERT_FALSE(r.timed_out) << "hung";
  ASSERT_TRUE(r.exit.exited) << "died of signal " << r.exit.signal << "; stderr: " << r.err;
  if (r.exit.code == 0) return;
  EXPECT_EQ(r.exit.code, 1) << r.err;
  const auto lines = lines_of(r.err);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  std::string low = lines.front();
  std::transform(low.begin(), low.end(), low.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  EXPECT_NE(low.find("no space left"), std::string::npos) << r.err;
  EXPECT_TRUE(std::regex_search(lines.front(), std::regex(R"(/\S+)")))
      << "no file named: " << r.err;
  EXPECT_EQ(low.find("malformed"), std::string::npos) << r.err;
  EXPECT_EQ(low.find("readonly database"), std::string::npos) << r.err;
}

// How full the disk is when the commands meet it.
struct Case {
  const char* name;
  /// The spool was made and used while there was room.
  bool lived_in;
  /// Bytes given back to the disk after it was filled: a little room, in
  /// which the index's file can grow but not fill its holes.
  std::uint64_t left_free;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class SmallBlockDiskTest : public testing_support::TempHomeTest,
                           public testing::WithParamInterface<Case> {
 protected:
  SmallBlockDiskTest()
      : disk_(root() / "disk.img", home(), kDiskBytes, kBlockSize),
        filler_(home() / "filler", Exhaust::Space) {
    for (const char* name : {"KIV_SESSION_ID", "KIV_UNDER_WRAPPER"}) env_.unset(name);
  }

  void SetUp() override {
    if (disk_.ok()) return;
    if (testing_support::under_ci()) {
      FAIL() << "cannot mount an ext4 with " << kBlockSize << "-byte blocks on the home ("
             << disk_.refusal() << "); under CI the small-block disk must be tried";
    }
    GTEST_SKIP() << "cannot mount an ext4 with " << kBlockSize << "-byte blocks on the home ("
                 << disk_.refusal() << "): not tried here";
  }

  static RunResult kiv(const std::vector<std::string>& args,
                       std::optional<std::string> input = std::nullopt) {
    return testing_support::run_kiv(args, std::move(input), {}, testing_support::WAIT_LIMIT);
  }

  LoopMount disk_;
  Filler filler_;
};

TEST_P(SmallBlockDiskTest, NoCommandDiesAndEverySendSaidDeliveredIsShown) {
  const Case& c = GetParam();
  testing_support::make_perch({.id = "alice", .session = kSession});
  std::string shown;
  if (c.lived_in) {
    ASSERT_EQ(kiv({"send", "alice", "bob"}, std::string("before the disk filled")).exit.code, 0);
    shown += kiv({"hook-check"}, hook_input()).out;
    ASSERT_EQ(occurrences(shown, "before the disk filled"), 1u) << shown;
  }

  ASSERT_TRUE(filler_.fill()) << filler_.error();
  if (c.left_free > 0) filler_.leave_free(c.left_free);
  std::vector<std::pair<std::string, bool>> sends;  // body, said delivered
  for (int n = 0; n < 5; ++n) {
    const std::string body = "sent while full #" + std::to_string(n);
    const RunResult r = kiv({"send", "alice", "bob"}, body);
    expect_done_or_refused(r, "send " + body);
    sends.emplace_back(body, r.exit.exited && r.exit.code == 0);
  }
  std::string shown_full;
  for (int n = 0; n < 3; ++n) {
    const RunResult r = kiv({"hook-check"}, hook_input());
    expect_done_or_refused(r, "hook-check #" + std::to_string(n));
    shown_full += r.out;
  }

  filler_.release();
  std::string shown_after;
  for (int n = 0; n < 2; ++n) shown_after += kiv({"hook-check"}, hook_input()).out;
  shown += shown_full + shown_after;
  for (const auto& [body, delivered] : sends) {
    SCOPED_TRACE(body + (delivered ? " (send said delivered)" : " (send said not delivered)"));
    if (delivered) {
      EXPECT_GE(occurrences(shown, body), 1u) << "lost:\n" << shown;
    } else {
      EXPECT_EQ(occurrences(shown, body), 0u) << shown;
    }
  }
  // And the spool takes the next one as ever.
  ASSERT_EQ(kiv({"send", "alice", "bob"}, std::string("after the room came back")).exit.code, 0);
  EXPECT_EQ(occurrences(kiv({"hook-check"}, hook_input()).out, "after the room came back"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Fill, SmallBlockDiskTest,
                         testing::Values(Case{"LivedInSpoolNoRoom", true, 0},
                                         Case{"LivedInSpoolLittleRoom", true, 12 << 10},
                                         Case{"NewSpoolNoRoom", false, 0},
                                         Case{"NewSpoolLittleRoom", false, 12 << 10}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
