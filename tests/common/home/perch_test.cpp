/*
 * Exercises the perch functions against real directories, files and processes under a temporary
 * home. Many tests lay down a perch with make_perch, call one function, and then look at what is
 * on disk or at what is_perch_online answers. Others go through write_info and write_ready_file to
 * pin permissions, the exact record text and the refusal of links and foreign owners. Tests mostly
 * keep their cases apart by perch name, so the order of steps matters where one perch is changed
 * and then asked about again.
 */
#include "common/home/perch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <regex>

#include "common/home/kivery.h"
#include "common/messaging/listener.h"
#include "common/platform/process.h"
#include "common/project/project_history.h"
#include "common/session/session_perch.h"
#include "support/forked_child.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using namespace common::kivery;
using common::types::InfoJson;
using common::types::PerchState;
using testing_support::read_file;
using testing_support::TempHomeTest;
using testing_support::write_file;

namespace {

// Writes info.json as plain text instead of calling write_info, so tests of the readers do not
// lean on the writer and can choose the exact JSON they need.
class PerchTest : public TempHomeTest {
 protected:
  // A perch directory holding a record with `pid_raw` as its raw JSON pid.
  // `extra` is raw JSON members added after the required ones.
  fs::path make_perch(const std::string& id, const std::string& pid_raw, bool ready = true,
                      const std::string& kiv_id = "", const std::string& extra = "") {
    const fs::path dir = perch_dir(id);
    // The parts are pasted in unescaped: a pid_raw of 1 becomes a number, while BUSY passed with
    // its own quotes becomes text. The extra text must start with a comma because it lands right
    // before the closing brace. An empty kiv_id falls back to id, the matching pair that an online
    // perch needs.
    write_file(dir / "info.json",
               R"({"kiv_id":")" + (kiv_id.empty() ? id : kiv_id) +
                   R"(","started":"2026-01-01 00:00:00 PST","mode":"listen","pid":)" + pid_raw +
                   R"(,"session_id":"","state":"listener")" + extra + "}");
    if (ready) write_file(dir / "ready", "");
    return dir;
  }
  static std::string self_pid() { return std::to_string(common::process::current_pid()); }

  // Sorted so that comparisons do not depend on the order in which enumerate_perches returns its
  // entries.
  static std::vector<std::string> perch_names() {
    std::vector<std::string> names;
    for (const auto& entry : enumerate_perches()) names.push_back(entry.name);
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(PerchTest, OnlineNeedsReadyAndALiveOrTextPid) {
  EXPECT_FALSE(is_perch_online("nobody"));

  make_perch("self", self_pid());
  EXPECT_TRUE(is_perch_online("self"));

  // The largest 32-bit pid becomes -1 as a pid_t, which kill() takes to mean all processes it may
  // signal. A bare kill probe would therefore call this perch alive.
  make_perch("gone", "4294967295");
  EXPECT_FALSE(is_perch_online("gone"));

  make_perch("busy", "\"BUSY\"");
  EXPECT_TRUE(is_perch_online("busy"));

  // A record that names another perch (its directory renamed or swapped)
  // is not this perch's.
  make_perch("renamed", self_pid(), true, "someone-else");
  EXPECT_FALSE(is_perch_online("renamed"));

  // The pid is still running here, so the answer turns on the ready file alone.
  const fs::path down = make_perch("down", self_pid());
  fs::remove(down / "ready");
  EXPECT_FALSE(is_perch_online("down"));

  const fs::path broken = make_perch("broken", self_pid());
  write_file(broken / "info.json", "{not valid json");
  EXPECT_FALSE(is_perch_online("broken"));
}

// A perch whose listener ended ("BUSY") is up for as long as its session:
// while the Claude process its record names runs, the same process by the
// start the record keeps. A record that names none stays up.
TEST_F(PerchTest, BusyPerchIsOnlineWhileItsSessionsClaudeProcessRuns) {
  // Sleeps until a signal arrives, so it stays alive while the cases below are checked and ends
  // only when the test kills it.
  testing_support::ForkedChild claude([] {
    ::pause();
    return 0;
  });
  const auto pid = static_cast<std::uint32_t>(claude.pid());
  const auto start = common::process::start_time_of(pid);
  ASSERT_TRUE(start.has_value());
  // Waited for before its pid is used, since a child that had not ended yet would make the "gone"
  // case answer online.
  testing_support::ForkedChild ended([] { return 0; });
  const auto gone = static_cast<std::uint32_t>(ended.pid());
  ASSERT_EQ(ended.wait(), 0);
  // Builds members for make_perch's extra argument, hence the leading comma. For pid 77 and start
  // 5 it gives ,"parent_pid":77,"parent_start":5 and without a start the second member is left
  // out.
  const auto parent = [](std::uint32_t p, std::optional<std::uint64_t> s) {
    std::string members = R"(,"parent_pid":)" + std::to_string(p);
    if (s) members += R"(,"parent_start":)" + std::to_string(*s);
    return members;
  };
  // The start time tells a process from a later one with the same pid: start + 1 stands for a pid
  // that was handed on, so that perch is down although the pid runs. With no start kept, a running
  // pid is enough.
  const struct {
    const char* id;
    std::string extra;
    bool online;
  } cases[] = {
      {"runs", parent(pid, start), true},
      {"runs-no-start-kept", parent(pid, std::nullopt), true},
      {"pid-given-to-another", parent(pid, *start + 1), false},
      {"gone", parent(gone, start), false},
      {"no-parent", "", true},
  };
  for (const auto& c : cases) {
    make_perch(c.id, "\"BUSY\"", true, "", c.extra);
    EXPECT_EQ(is_perch_online(c.id), c.online) << c.id;
  }
  // The session ends: its perch is no longer up.
  ::kill(claude.pid(), SIGKILL);
  // The kill only sends the signal. Waiting makes sure the process has ended before the same,
  // unchanged records are asked about again.
  claude.wait();
  EXPECT_FALSE(is_perch_online("runs"));
  EXPECT_FALSE(is_perch_online("runs-no-start-kept"));
  EXPECT_TRUE(is_perch_online("no-parent"));
}

// A perch is listed when its directory holds a readable record; being online is not required. The
// entry's name is the directory's name, even where the record's kiv_id says something else.
TEST_F(PerchTest, EnumerateListsEveryDirectoryWithARecord) {
  EXPECT_TRUE(enumerate_perches().empty());

  make_perch("alpha", "1");
  // Has neither a ready file nor a matching kiv_id, so is_perch_online would refuse it, yet it
  // must be listed.
  make_perch("beta", "\"BUSY\"", /*ready=*/false, /*kiv_id=*/"not-beta");
  // Three things that must stay out of the list: a directory whose record does not parse, a plain
  // file, and a directory without a record.
  write_file(perch_dir("bad") / "info.json", "{not valid json");
  write_file(kivery_dir() / ".registry", "sqlite");
  fs::create_directories(kivery_dir() / ".session-cache");
  // A name that is not valid text is skipped.
  make_perch("\xff", "1");

  EXPECT_EQ(perch_names(), (std::vector<std::string>{"alpha", "beta"}));
  for (const auto& entry : enumerate_perches()) {
    if (entry.name == "beta") {
      EXPECT_EQ(entry.info.kiv_id, "not-beta");
    }
  }
}

// A worker id ends in -w and one or more digits, with something in front of the dash. The last
// such part decides: a-w1-w2 counts because it ends in -w2, while foo-w1-wx does not because x is
// no digit. The w must be lower case.
TEST_F(PerchTest, WorkerPerchIds) {
  const std::pair<const char*, bool> cases[] = {
      {"foo-w1", true},     {"bar-w42", true},    {"agent-w0", true},    {"a-w1-w2", true},
      {"plain", false},     {"my-widget", false}, {"foo-psyche", false}, {"w1", false},
      {"-w1", false},       {"foo-w", false},     {"foo-W1", false},     {"foo-w1x", false},
      {"foo-w1-wx", false}, {"", false},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(is_worker_perch(id), want) << id;
}

TEST_F(PerchTest, CommuneCursorIsWrittenWholeOnlyIntoAnExistingPerch) {
  const fs::path dir = make_perch("alpha", "1");
  write_last_commune_epoch("alpha", 1713600000);
  EXPECT_EQ(read_file(dir / ".last-commune-epoch"), "1713600000");
  // A temporary file left beside the cursor would mean that the write was not finished by moving
  // it into place.
  for (const auto& entry : fs::directory_iterator(dir)) {
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
  }

  // Clock readings on both sides bracket the written value, so the check holds even if a second
  // passes in between.
  const std::uint64_t before = now_epoch_secs();
  bump_last_commune_epoch("alpha");
  const std::uint64_t written = std::stoull(read_file(dir / ".last-commune-epoch"));
  EXPECT_GE(written, before);
  EXPECT_LE(written, now_epoch_secs());

  // Neither call reports a result, so the proof that a missing perch is left alone is that no
  // directory appears.
  write_last_commune_epoch("missing", 1);
  bump_last_commune_epoch("missing");
  EXPECT_FALSE(fs::exists(perch_dir("missing")));
}

// The marker speaks by existing, not by its content: the five bytes of "stale" must be cut to zero
// while the file stays.
TEST_F(PerchTest, HasMessagesMarkerIsEmptiedAndNeverCreatesThePerch) {
  const fs::path dir = make_perch("alpha", "1");
  write_file(dir / ".has-messages", "stale");
  touch_has_messages("alpha");
  EXPECT_TRUE(fs::exists(dir / ".has-messages"));
  EXPECT_EQ(fs::file_size(dir / ".has-messages"), 0u);

  touch_has_messages("missing");
  EXPECT_FALSE(fs::exists(perch_dir("missing")));
}

TEST_F(PerchTest, SessionIdIsNanosecondsAndOurPid) {
  const std::string first = generate_session_id();
  const std::string second = generate_session_id();
  const std::regex shape("(\\d+)-" + self_pid());
  // The match results point into the matched strings, which is why both ids are kept in named
  // variables for as long as the matches are used.
  std::smatch m1, m2;
  ASSERT_TRUE(std::regex_match(first, m1, shape)) << first;
  ASSERT_TRUE(std::regex_match(second, m2, shape)) << second;
  // Nanoseconds since 1970 have 19 digits for present dates: 1713600000 seconds is
  // 1713600000000000000 nanoseconds. A count in microseconds would be three digits short.
  EXPECT_GE(m1[1].str().size(), 19u);
  // Equal is allowed because two calls in a row may read the same clock value.
  EXPECT_LE(std::stoull(m1[1].str()), std::stoull(m2[1].str()));
}

TEST_F(PerchTest, ForwardSlashForm) {
  const std::pair<const char*, const char*> cases[] = {
      {R"(\\?\C:\Users\someone\.claude\x-commune.md)", "C:/Users/someone/.claude/x-commune.md"},
      {R"(C:\Users\someone\.claude\x.md)", "C:/Users/someone/.claude/x.md"},
      {"/home/user/.claude/x.md", "/home/user/.claude/x.md"},
      {"/a//b/./../c", "/a//b/./../c"},
      {"rel\\\xff.md", "rel/\xEF\xBF\xBD.md"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(to_forward_slash(fs::path(in)), want) << in;
}

TEST_F(PerchTest, WriteInfoCreatesAPrivatePerchAndReadsBack) {
  const InfoJson info = InfoJson::create("alpha", "listen", 7, "sess", PerchState::Live, 3u,
                                         std::string("/repo/foo"));
  ASSERT_TRUE(write_info("alpha", info).ok());
  struct stat st {};
  ASSERT_EQ(::stat(perch_dir("alpha").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(info_file("alpha").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The start time is taken from info because create fills it from the clock. Optional members
  // without a value, such as parent_id, do not appear in the text at all.
  EXPECT_EQ(read_file(info_file("alpha")),
            R"({"kiv_id":"alpha","started":")" + info.started +
                R"(","mode":"listen","pid":7,"session_id":"sess","state":"live","parent_pid":3,)"
                R"("cwd":"/repo/foo"})");
  EXPECT_EQ(read_info("alpha"), info);

  // Rewriting replaces the record whole.
  InfoJson busy = info;
  busy.pid = common::types::PidValue::text("BUSY");
  ASSERT_TRUE(write_info("alpha", busy).ok());
  EXPECT_EQ(read_info("alpha"), busy);
  EXPECT_FALSE(read_info("missing").has_value());
}

// An id becomes a path component, so one with a slash or dots could reach outside its own
// directory. The checks at the end look where such writes would land: ../escape beside the kivery
// directory, a/b below a new directory a, and an empty id or a single dot in the kivery directory
// itself.
TEST_F(PerchTest, WriteInfoRefusesIdsThatAreNotOneDirectoryName) {
  const InfoJson info =
      InfoJson::create("x", "listen", 7, "", PerchState::Listener, std::nullopt, std::nullopt);
  for (const char* id : {"", ".", "..", "../escape", "a/b"}) {
    EXPECT_FALSE(write_info(id, info).ok()) << id;
  }
  EXPECT_FALSE(fs::exists(home() / "escape"));
  EXPECT_FALSE(fs::exists(kivery_dir() / "a"));
  EXPECT_FALSE(fs::exists(kivery_dir() / "info.json"));
}

// Uses lstat so that a link is not followed. On failure it returns 07777, which equals none of the
// expected modes, so a missing file fails the comparison.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 07777;
  return st.st_mode & 07777;
}

TEST_F(PerchTest, PerchFilesAndDirectoryArePrivateWhateverTheUmask) {
  // With an empty umask nothing is masked off, so the private modes must come from the code that
  // creates the files. The umask belongs to the whole process and has to be put back.
  const mode_t old_mask = ::umask(0);
  const InfoJson info =
      InfoJson::create("alpha", "listen", 7, "", PerchState::Listener, std::nullopt, std::nullopt);
  // The results are kept in a bool and asserted later, because a failing ASSERT returns at once
  // and would leave the umask at 0 for the tests that follow.
  const bool written = write_info("alpha", info).ok() && write_ready_file("alpha").ok();
  touch_has_messages("alpha");
  write_last_commune_epoch("alpha", 1713600000);
  ::umask(old_mask);
  ASSERT_TRUE(written);
  EXPECT_EQ(mode_of(perch_dir("alpha")), 0700u);
  for (const char* name : {"info.json", "ready", ".has-messages", ".last-commune-epoch"}) {
    EXPECT_EQ(mode_of(perch_dir("alpha") / name), 0600u) << name;
  }
  EXPECT_EQ(fs::file_size(ready_file("alpha")), 0u);
}

// A file of someone else's that a planted link points at.
class VictimFile {
 public:
  // Writes the file right away, so it exists before a link to it is made; untouched() then
  // compares the content with the same text.
  explicit VictimFile(const fs::path& path) : path_(path) { write_file(path_, kText); }
  bool untouched() const { return read_file(path_) == kText; }
  const fs::path& path() const { return path_; }

 private:
  static constexpr const char* kText = "precious";
  fs::path path_;
};

TEST_F(PerchTest, MarkersAreNeverWrittenThroughALink) {
  const VictimFile victim(root() / "victim");
  // Made without a ready file, because the name must be free for the link.
  const fs::path dir = make_perch("alpha", "1", false);
  fs::create_symlink(victim.path(), dir / "ready");
  fs::create_symlink(victim.path(), dir / ".has-messages");

  const auto ready = write_ready_file("alpha");
  ASSERT_FALSE(ready.ok());
  EXPECT_EQ(ready.error(), "refusing " + (dir / "ready").string() + ": it is a symbolic link");
  // Returns nothing, so whether it wrote through the link shows only in the victim's content
  // below.
  touch_has_messages("alpha");
  // The record is replaced by a rename, which replaces a link instead of
  // writing through it.
  fs::remove(dir / "info.json");
  fs::create_symlink(victim.path(), dir / "info.json");
  const InfoJson info =
      InfoJson::create("alpha", "listen", 7, "", PerchState::Listener, std::nullopt, std::nullopt);
  ASSERT_TRUE(write_info("alpha", info).ok());
  EXPECT_TRUE(victim.untouched());
  EXPECT_FALSE(fs::is_symlink(dir / "info.json"));
  // Nor read through one.
  fs::remove(dir / "info.json");
  fs::create_symlink(victim.path(), dir / "info.json");
  EXPECT_FALSE(read_info("alpha").has_value());
}

TEST_F(PerchTest, APerchDirectoryThatIsALinkOrAnotherUsersIsRefused) {
  // Named ready on purpose: once the perch directory links to elsewhere, bob's ready path is this
  // very file, and a marker written through the link would empty it.
  const VictimFile victim(root() / "elsewhere" / "ready");
  fs::create_directories(kivery_dir());
  fs::create_directory_symlink(root() / "elsewhere", perch_dir("bob"));
  const InfoJson info =
      InfoJson::create("bob", "listen", 7, "", PerchState::Listener, std::nullopt, std::nullopt);
  const std::string refusal =
      "refusing perch directory " + perch_dir("bob").string() + ": it is a symbolic link";
  const auto written = write_info("bob", info);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), refusal);
  const auto ready = write_ready_file("bob");
  ASSERT_FALSE(ready.ok());
  EXPECT_EQ(ready.error(), refusal);
  // These two report nothing; the directory listing below shows that they created no file behind
  // the link.
  touch_has_messages("bob");
  write_last_commune_epoch("bob", 1);
  EXPECT_EQ(replace_record_text(info_file("bob"), "{}").error(), refusal);
  EXPECT_EQ(ensure_perch_dir(perch_dir("bob")).error(), refusal);
  EXPECT_TRUE(victim.untouched());
  // Nothing was created through the link.
  std::vector<std::string> there;
  for (const auto& e : fs::directory_iterator(root() / "elsewhere"))
    there.push_back(e.path().filename().string());
  EXPECT_EQ(there, std::vector<std::string>{"ready"});

  write_file(perch_dir("file"), "");
  EXPECT_EQ(ensure_perch_dir(perch_dir("file")).error(),
            "refusing perch directory " + perch_dir("file").string() + ": it is not a directory");

  // Only root can chown to another user. The skip returns from the test here, after the link and
  // plain file cases have already been checked.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory away";
  fs::create_directory(perch_dir("planted"));
  ASSERT_EQ(::chown(perch_dir("planted").c_str(), 54321, 54321), 0);
  const auto foreign = write_ready_file("planted");
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error(), "refusing perch directory " + perch_dir("planted").string() +
                                 ": it is owned by another user (uid 54321)");
  EXPECT_FALSE(fs::exists(perch_dir("planted") / "ready"));
}

// A stop takes away the markers of being up and the inbox files whose extension is exactly .msg.
// The record, the spool and the cursor stay.
TEST_F(PerchTest, SoftStopRemovesUpMarkersAndMessagesOnly) {
  const fs::path dir = make_perch("alpha", "1");
  for (const char* name :
       {"poison", ".idle-ready", ".has-messages", "spool.db", ".last-commune-epoch", "inbox/a.msg",
        "inbox/b.txt", "inbox/C.MSG", "inbox/.msg", "inbox/x.tar.msg"}) {
    write_file(dir / name, "x");
  }
  // A directory with a message's name must survive, so the name alone does not decide.
  fs::create_directories(dir / "inbox" / "folder.msg");

  soft_stop_perch(dir, "alpha");

  // The extension is what follows the last dot, so x.tar.msg goes. The file .msg has no extension
  // by the rules of std::filesystem and C.MSG differs in case, so both stay.
  for (const char* gone : {"ready", "poison", ".idle-ready", "inbox/a.msg", "inbox/x.tar.msg"}) {
    EXPECT_FALSE(fs::exists(dir / gone)) << gone;
  }
  // The spool's marker says what the spool holds, which a stop leaves as it is.
  for (const char* kept : {"info.json", "spool.db", ".has-messages", ".last-commune-epoch",
                           "inbox/b.txt", "inbox/C.MSG", "inbox/.msg", "inbox/folder.msg"}) {
    EXPECT_TRUE(fs::exists(dir / kept)) << kept;
  }
  EXPECT_FALSE(is_perch_online("alpha"));

  // Nothing there, nothing done; a perch without an inbox is fine too.
  soft_stop_perch(perch_dir("missing"), "missing");
  EXPECT_FALSE(fs::exists(perch_dir("missing")));
  const fs::path bare = make_perch("bare", "1");
  soft_stop_perch(bare, "bare");
  EXPECT_FALSE(fs::exists(bare / "ready"));
}

TEST_F(PerchTest, EveryChangeThatMovesALookupRenewsTheChangeText) {
  const InfoJson info = InfoJson::create("p", "listen", 1, "s", PerchState::Listener, 7, {});
  // Without a session cache there is nothing to void: no file appears.
  ASSERT_TRUE(write_info("p", info).ok());
  ASSERT_TRUE(write_ready_file("p").ok());
  EXPECT_FALSE(fs::exists(perch_changes_file().parent_path()));

  // Creating the cache directory is what switches the change text on for the steps below.
  fs::create_directories(perch_changes_file().parent_path());
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  // The steps run in order on one perch and build on each other: the record must hold pid 1 before
  // it can be marked busy, and removal comes after the steps that need the perch. The last step
  // notes a change with no perch left.
  const std::vector<Case> cases = {
      {"record written", [&] { ASSERT_TRUE(write_info("p", info).ok()); }},
      // The record is replaced whole: a session patched in since it was
      // read would go back.
      {"listener ended",
       [] {
         // The pid passed is the one the record holds. The ASSERT after it leaves only this
         // lambda, so the loop goes on after a failure.
         common::listener::mark_pid_busy(info_file("p"), 1);
         ASSERT_TRUE(common::types::read_info_in(perch_dir("p"))->pid.is_text());
       }},
      {"session patched", [] { common::session_perch::patch_session_id("p", "s-2"); }},
      {"history appended", [] { append_project_history("p", {"r"}); }},
      {"ready created", [] { ASSERT_TRUE(write_ready_file("p").ok()); }},
      {"perch stopped", [] { soft_stop_perch(perch_dir("p"), "p"); }},
      {"perch removed", [] { remove_perch_dir(perch_dir("p")); }},
      {"noted", [] { note_perch_change(); }},
  };
  // Each text is compared with the one from the step before, starting from empty, so a step that
  // leaves the file alone fails under its own name.
  std::string before;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    const std::string now = read_file(perch_changes_file());
    EXPECT_FALSE(now.empty());
    EXPECT_NE(now, before);
    before = now;
  }
}

TEST_F(PerchTest, KillEndsALiveProcessAndIgnoresAnEndedOne) {
  for (void (*kill_fn)(std::uint32_t) : {kill_pid, kill_child_pid}) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::alarm(120);  // never outlives a test that fails to end it
      for (;;) ::pause();
    }
    // Ends and reaps the child however the loop body is left, including by a failed ASSERT. The
    // pid cannot pass to another process before the waitpid, since the child is still unreaped.
    struct Reaper {
      pid_t pid;
      ~Reaper() {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    } reaper{child};
    kill_fn(static_cast<std::uint32_t>(child));
    // Once it has ended (left unreaped, so its id stays ours), a second kill
    // does nothing and says nothing.
    siginfo_t info{};
    // Blocks until the child has ended, and WNOWAIT leaves it waitable, so the second kill meets
    // an ended process and the Reaper still has something to collect.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
    EXPECT_EQ(info.si_code, CLD_KILLED);
    // The child's own alarm would also count as CLD_KILLED but with SIGALRM, so the signal number
    // shows that kill_fn did the work.
    EXPECT_EQ(info.si_status, SIGKILL);
    testing::internal::CaptureStderr();
    kill_fn(static_cast<std::uint32_t>(child));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
}

}  // namespace
