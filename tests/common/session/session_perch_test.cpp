#include "common/session/session_perch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/home/kivery.h"
#include "common/home/perch.h"
#include "common/home/types.h"
#include "common/ids/session_id.h"
#include "common/platform/file_identity.h"
#include "common/session/session_cache.h"
#include "common/text/utf8.h"
#include "support/perch_fixture.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using namespace common::session_perch;
using common::types::InfoJson;
using common::types::PerchState;
using testing_support::read_file;
using testing_support::TempHomeTest;
using testing_support::write_file;

namespace {

// --- Session id shape -----------------------------------------------------

TEST(SessionIdTest, Shape) {
  using common::session_id::is_valid_session_id;
  EXPECT_TRUE(is_valid_session_id("0b7c5f52-4a0e-4d35-9d0e-3b1f2f0c9a11"));
  EXPECT_TRUE(is_valid_session_id("1767225600000000000-4242"));
  EXPECT_TRUE(is_valid_session_id(std::string(128, 'a')));
  for (const std::string& bad :
       {std::string(), std::string(129, 'a'), std::string(".."), std::string("a/b"),
        std::string("a b"), std::string("a\nb"), std::string("\xc3\xa9"), std::string("a\0b", 3)}) {
    EXPECT_FALSE(is_valid_session_id(bad)) << bad;
  }
}

// --- Lookups ----------------------------------------------------------------

// A change made between two lookups, named for the failure message.
struct Change {
  std::string name;
  std::function<void()> change;
};

class PerchLookupTest : public TempHomeTest {
 protected:
  // Sets up perch `dir_name` whose record names `kiv_id` (the directory name
  // when empty).
  void make_perch(const std::string& dir_name, PerchState state, const std::string& session,
                  std::optional<std::uint32_t> parent_pid, bool ready = true,
                  const std::string& kiv_id = "") {
    InfoJson info = InfoJson::create(kiv_id.empty() ? dir_name : kiv_id, "listen", 1, session,
                                     state, parent_pid, std::nullopt);
    ASSERT_TRUE(common::kivery::write_info(dir_name, info).ok());
    if (ready) {
      ASSERT_TRUE(common::kivery::write_ready_file(dir_name).ok());
    }
  }

  // The Claude process this test process belongs to, as the lookups see it.
  static std::uint32_t claude() { return common::types::get_parent_pid().value(); }

  static std::vector<std::string> listing_order() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(common::kivery::kivery_dir())) {
      if (e.is_directory()) names.push_back(e.path().filename().string());
    }
    return names;
  }

  static std::string session_of(const std::string& id) {
    return common::kivery::read_info(id).value().session_id;
  }

  static fs::path cache_entry(const std::string& session) { return session_cache_dir() / session; }

  // An entry as a lookup would write it now, with the current change text.
  static void write_entry(const std::string& session, const std::string& answer) {
    const std::string token = read_file(common::kivery::perch_changes_file());
    ASSERT_FALSE(token.empty());
    write_file(cache_entry(session), token + "\n" + answer + "\n");
  }

  // Dates the kivery directory's last change `by` back (forward when
  // negative), as a kivery left alone for a while has it; the cache
  // directory is made first, so a lookup does not make it after.
  static void date_kivery_back(std::chrono::minutes by = std::chrono::minutes(60)) {
    ASSERT_TRUE(common::session_cache::token_before_scan().has_value());
    fs::last_write_time(common::kivery::kivery_dir(), fs::file_time_type::clock::now() - by);
  }

  // A "none" answer line resting on `rests_on`, under the kivery's time now.
  static std::string none_answer(const std::string& rests_on) {
    const auto kivery = common::file_identity::identity_of(common::kivery::kivery_dir());
    EXPECT_TRUE(kivery.has_value());
    return "none " + rests_on + " " + std::to_string(kivery ? kivery->mtime_ns : 0);
  }

  // The lookup with the cache as it stands, then again without any cache.
  static void expect_cache_changes_nothing(const std::string& session) {
    const auto with_cache = find_perch_by_session(session);
    clear_session_cache();
    EXPECT_EQ(find_perch_by_session(session), with_cache);
  }
};

TEST_F(PerchLookupTest, SelfPerchesAreUpReadableAndOfASession) {
  make_perch("listener", PerchState::Listener, "s", std::nullopt);
  make_perch("capsule", PerchState::Capsule, "s", std::nullopt);
  make_perch("live", PerchState::Live, "s", std::nullopt);
  make_perch("worker-w1", PerchState::Working, "s", std::nullopt);
  make_perch("down", PerchState::Listener, "s", std::nullopt, /*ready=*/false);
  make_perch("a-psyche", PerchState::Psyche, "s", std::nullopt);
  make_perch("spine", PerchState::Spine, "s", std::nullopt);
  make_perch("touch", PerchState::Touch, "s", std::nullopt);
  make_perch("renamed", PerchState::Listener, "s", std::nullopt, true, "inner-id");
  write_file(common::kivery::perch_dir("broken") / "info.json", "{\"kiv_id\":");
  write_file(common::kivery::ready_file("broken"), "");
  write_file(common::kivery::kivery_dir() / "a-file", "");

  const auto perches = list_self_perches();
  ASSERT_TRUE(perches.has_value());
  std::vector<std::string> ids;
  for (const auto& p : *perches) ids.push_back(p.id);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids,
            (std::vector<std::string>{"capsule", "inner-id", "listener", "live", "worker-w1"}));
}

TEST_F(PerchLookupTest, ParentPidLookupFindsOnlyUpSessionPerches) {
  EXPECT_EQ(find_perch_by_parent_pid(), std::nullopt);

  make_perch("down", PerchState::Listener, "", claude(), /*ready=*/false);
  make_perch("a-psyche", PerchState::Psyche, "", claude());
  make_perch("no-parent", PerchState::Listener, "", std::nullopt);
  make_perch("other", PerchState::Listener, "", claude() + 1);
  EXPECT_EQ(find_perch_by_parent_pid(), std::nullopt);

  make_perch("worker-w1", PerchState::Working, "", claude());
  EXPECT_EQ(find_perch_by_parent_pid(), "worker-w1");
}

TEST_F(PerchLookupTest, ParentPidLookupTakesTheFirstListedAndAnswersTheRecordId) {
  make_perch("one", PerchState::Listener, "", claude(), true, "id-one");
  make_perch("two", PerchState::Listener, "", claude(), true, "id-two");
  const auto order = listing_order();
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(find_perch_by_parent_pid(), "id-" + order[0]);
}

TEST_F(PerchLookupTest, StaleParentListsAreNeverAnswered) {
  // `mine` is listed after `early`, whatever the file system's order, so a
  // stale list would answer differently from the scan.
  std::string mine, early;
  const auto set_up = [&] {
    fs::remove_all(common::kivery::kivery_dir());
    make_perch("p0", PerchState::Listener, "s0", claude() + 1);
    make_perch("p1", PerchState::Listener, "s1", std::nullopt);
    const auto order = listing_order();
    early = order[0];
    mine = order[1];
    make_perch(mine, PerchState::Listener, "s-mine", claude());
  };
  const std::vector<Change> cases = {
      {"nothing changed", [] {}},
      {"perch stopped",
       [&] { common::kivery::soft_stop_perch(common::kivery::perch_dir(mine), mine); }},
      {"record names another parent",
       [&] { make_perch(mine, PerchState::Listener, "s-mine", claude() + 2); }},
      {"earlier perch comes to name this parent",
       [&] { make_perch(early, PerchState::Listener, "s0", claude(), true, "id-early"); }},
      {"record turned spine", [&] { make_perch(mine, PerchState::Spine, "s", claude()); }},
      {"cache directory removed", [] { clear_session_cache(); }},
      {"list of another change text",
       [&] {
         write_file(session_cache_dir() / ".parents",
                    "1-2-3\n" + std::to_string(claude()) + " " + early + "\n");
       }},
      {"list names a path",
       [&] {
         const std::string token = read_file(common::kivery::perch_changes_file());
         write_file(session_cache_dir() / ".parents",
                    token + "\n" + std::to_string(claude()) + " ../" + mine + "\n");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_up();
    ASSERT_EQ(find_perch_by_parent_pid(), mine);
    ASSERT_TRUE(fs::exists(session_cache_dir() / ".parents"));
    ASSERT_EQ(find_perch_by_parent_pid(), mine);
    c.change();
    const auto with_cache = find_perch_by_parent_pid();
    clear_session_cache();
    EXPECT_EQ(find_perch_by_parent_pid(), with_cache);
  }
}

// Inside one scope, lookups share a scan only while the change file keeps its
// text, and the parent list is kept at the end only while it is still valid.
TEST_F(PerchLookupTest, OneScanPerScopeSeesEveryNotedChangeAndKeepsOnlyAValidParentList) {
  const fs::path list = session_cache_dir() / ".parents";
  {
    // The adopting lookup rewrites the record: the list scanned before it
    // would be void at once, so none is written.
    make_perch("mine", PerchState::Listener, "old-session", claude());
    KeptScan scan;
    ASSERT_EQ(find_perch_by_parent_pid(&scan), "mine");
    EXPECT_FALSE(fs::exists(list));
    EXPECT_EQ(find_perch_by_session("new-session", &scan), "mine");
  }
  EXPECT_FALSE(fs::exists(list));
  EXPECT_EQ(session_of("mine"), "new-session");
  {
    // Nothing changed: the list is there once the scope ends.
    KeptScan scan;
    ASSERT_EQ(find_perch_by_parent_pid(&scan), "mine");
    EXPECT_EQ(find_perch_by_session("new-session", &scan), "mine");
  }
  EXPECT_TRUE(read_file(list).ends_with(std::to_string(claude()) + " mine\n"));

  // A perch set up between two lookups of one scope is seen by the second.
  fs::remove_all(common::kivery::kivery_dir());
  make_perch("other", PerchState::Listener, "s-other", std::nullopt);
  {
    KeptScan scan;
    ASSERT_EQ(find_perch_holding_session("s-late", &scan), std::nullopt);
    make_perch("late", PerchState::Listener, "s-late", claude());
    EXPECT_EQ(find_perch_holding_session("s-late", &scan), "late");
    EXPECT_EQ(find_perch_by_parent_pid(&scan), "late");
  }
  EXPECT_TRUE(read_file(list).ends_with(std::to_string(claude()) + " late\n"));
}

TEST_F(PerchLookupTest, SessionLookupMatchesTheRecordsSessionId) {
  make_perch("mine", PerchState::Listener, "sess-1", std::nullopt);
  make_perch("theirs", PerchState::Listener, "sess-2", claude());
  EXPECT_EQ(find_perch_by_session("sess-1"), "mine");
  EXPECT_EQ(session_of("theirs"), "sess-2");  // no fallback taken
}

TEST_F(PerchLookupTest, SessionLookupFallsBackToTheClaudeProcessAndPatches) {
  make_perch("mine", PerchState::Listener, "old-session", claude());
  // A key the record type does not know survives the patch.
  const fs::path info = common::kivery::info_file("mine");
  std::string text = read_file(info);
  text.insert(text.size() - 1, ",\"note\":1");
  write_file(info, text);

  EXPECT_EQ(find_perch_by_session("new-session"), "mine");
  EXPECT_EQ(session_of("mine"), "new-session");
  const std::string patched = read_file(info);
  EXPECT_NE(patched.find("\"session_id\":\"new-session\",\"state\":\"listener\""),
            std::string::npos);
  EXPECT_TRUE(patched.ends_with(",\"note\":1}"));
  EXPECT_EQ(find_perch_by_session("new-session"), "mine");
}

TEST_F(PerchLookupTest, SessionLookupWithoutAnyMatchAnswersNothingAndPatchesNothing) {
  make_perch("other", PerchState::Listener, "s-other", claude() + 1);
  make_perch("a-psyche", PerchState::Psyche, "s-mine", claude());
  date_kivery_back();
  EXPECT_EQ(find_perch_by_session("s-mine"), std::nullopt);
  EXPECT_EQ(session_of("other"), "s-other");
  // The empty answer is kept too, with the Claude process it rests on.
  EXPECT_TRUE(read_file(cache_entry("s-mine"))
                  .ends_with("\n" + none_answer(std::to_string(claude())) + "\n"));
  EXPECT_EQ(find_perch_by_session("s-mine"), std::nullopt);
  expect_cache_changes_nothing("s-mine");
}

TEST_F(PerchLookupTest, CacheIsWrittenForAUniqueHolderAndChangesNoAnswer) {
  make_perch("mine", PerchState::Listener, "sess", std::nullopt);
  make_perch("other", PerchState::Listener, "sess-x", std::nullopt);
  EXPECT_EQ(find_perch_by_session("sess"), "mine");
  EXPECT_TRUE(read_file(cache_entry("sess")).ends_with("\nholder mine\n"));
  EXPECT_EQ(find_perch_by_session("sess"), "mine");
  EXPECT_EQ(find_perch_holding_session("sess"), "mine");
  expect_cache_changes_nothing("sess");
}

TEST_F(PerchLookupTest, StaleCacheEntriesAreNeverAnswered) {
  // Perches named so that, whatever order the file system lists them in,
  // `mine` (the cached holder) comes after `early` and `sleeper`: a stale
  // entry would then answer differently from the scan. Each change is made
  // the way the system makes it.
  std::string mine, early, sleeper;
  const auto set_up = [&] {
    fs::remove_all(common::kivery::kivery_dir());
    for (int i = 0; i < 3; ++i) {
      make_perch("p" + std::to_string(i), PerchState::Listener, "sess-p", std::nullopt);
    }
    make_perch("fallback", PerchState::Listener, "sess-fb", claude());
    std::vector<std::string> order = listing_order();
    std::erase(order, "fallback");
    early = order[0];
    sleeper = order[1];
    mine = order[2];
    make_perch(mine, PerchState::Listener, "sess", std::nullopt);
    make_perch(sleeper, PerchState::Listener, "sess", std::nullopt, /*ready=*/false);
    common::kivery::soft_stop_perch(common::kivery::perch_dir(sleeper), sleeper);
  };
  const std::vector<Change> cases = {
      {"nothing changed", [] {}},
      {"perch stopped",
       [&] { common::kivery::soft_stop_perch(common::kivery::perch_dir(mine), mine); }},
      {"perch removed",
       [&] {
         fs::remove_all(common::kivery::perch_dir(mine));
         common::kivery::note_perch_change();
       }},
      {"record taken by another session",
       [&] { make_perch(mine, PerchState::Listener, "sess-new", std::nullopt); }},
      {"session patched away", [&] { patch_session_id(mine, "sess-new"); }},
      {"record turned psyche", [&] { make_perch(mine, PerchState::Psyche, "sess", std::nullopt); }},
      {"new perch takes the session",
       [&] { make_perch("zz-new", PerchState::Listener, "sess", std::nullopt); }},
      {"listed-earlier perch patched into the session", [&] { patch_session_id(early, "sess"); }},
      {"stopped perch of the session comes up",
       [&] { ASSERT_TRUE(common::kivery::write_ready_file(sleeper).ok()); }},
      {"cache directory removed", [] { clear_session_cache(); }},
      {"entry names a missing perch", [] { write_entry("sess", "holder nobody"); }},
      {"entry names a path", [&] { write_entry("sess", "holder ../" + mine); }},
      {"entry of another change text",
       [&] { write_file(cache_entry("sess"), "1-2-3\nholder " + early + "\n"); }},
      {"entry is garbage", [] { write_file(cache_entry("sess"), "\xff\xfe"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_up();
    ASSERT_EQ(find_perch_by_session("sess"), mine);
    ASSERT_TRUE(fs::exists(cache_entry("sess")));
    c.change();
    expect_cache_changes_nothing("sess");
  }
}

TEST_F(PerchLookupTest, StaleNoPerchEntriesAreNeverAnswered) {
  // The session has no perch; the entry says so. Every change that could
  // give it one must void the entry.
  struct Case {
    std::string name;
    std::function<void()> change;
    std::optional<std::string> answer;
  };
  const std::vector<Case> cases = {
      {"nothing changed", [] {}, std::nullopt},
      {"perch of the session comes up",
       [&] { ASSERT_TRUE(common::kivery::write_ready_file("sleeper").ok()); }, "sleeper"},
      {"record patched into the session", [] { patch_session_id("other", "sess"); }, "other"},
      {"record names this Claude process",
       [&] { make_perch("other", PerchState::Listener, "sess-x", claude()); }, "other"},
      {"new perch of the session",
       [&] { make_perch("new", PerchState::Listener, "sess", std::nullopt); }, "new"},
      // The Claude process the entry rests on is gone and another runs the
      // session: the entry names a pid that is not the one above us.
      {"another Claude process above",
       [&] {
         make_perch("mine", PerchState::Listener, "sess-x", claude());
         write_entry("sess", none_answer(std::to_string(claude() + 1)));
       },
       "mine"},
      {"entry without a parent check", [] { write_entry("sess", none_answer("?")); }, std::nullopt},
      // As a build that kept no kivery time writes it.
      {"entry without the kivery's time",
       [&] {
         make_perch("mine", PerchState::Listener, "sess-x", claude());
         write_entry("sess", "none *");
       },
       "mine"},
      {"entry under another kivery time",
       [&] {
         make_perch("mine", PerchState::Listener, "sess-x", claude());
         write_entry("sess", "none * 12345");
       },
       "mine"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(common::kivery::kivery_dir());
    make_perch("other", PerchState::Listener, "sess-x", claude() + 1);
    make_perch("sleeper", PerchState::Listener, "sess", std::nullopt, /*ready=*/false);
    date_kivery_back();
    ASSERT_EQ(find_perch_by_session("sess"), std::nullopt);
    ASSERT_TRUE(fs::exists(cache_entry("sess")));
    c.change();
    EXPECT_EQ(find_perch_by_session("sess"), c.answer);
    expect_cache_changes_nothing("sess");
  }
}

TEST_F(PerchLookupTest, LookupWithoutFallbackKeepsItsOwnNoPerchEntry) {
  make_perch("mine", PerchState::Listener, "sess-x", claude());
  date_kivery_back();
  // Without the fallback nothing holds the session; that entry must not
  // keep the full lookup from adopting the perch of the Claude process.
  EXPECT_EQ(find_perch_holding_session("sess"), std::nullopt);
  EXPECT_TRUE(read_file(cache_entry("sess")).ends_with("\n" + none_answer("?") + "\n"));
  EXPECT_EQ(find_perch_holding_session("sess"), std::nullopt);
  EXPECT_EQ(find_perch_by_session("sess"), "mine");
  EXPECT_EQ(session_of("mine"), "sess");
  EXPECT_EQ(find_perch_holding_session("sess"), "mine");
}

TEST_F(PerchLookupTest, NoParentAnywhereIsKeptWithoutTheClaudeProcess) {
  make_perch("other", PerchState::Listener, "sess-x", std::nullopt);
  date_kivery_back();
  EXPECT_EQ(find_perch_by_session("sess"), std::nullopt);
  EXPECT_TRUE(read_file(cache_entry("sess")).ends_with("\n" + none_answer("*") + "\n"));
  EXPECT_EQ(find_perch_by_session("sess"), std::nullopt);
}

// Sessions started before an update still run the build before the change
// file, which sets a perch up without renewing it. A new perch directory
// moves the kivery's time, and so voids every kept "no perch"; a change
// made within the same tick of the file system's clock as the last one
// before the scan moves nothing, so a "no perch" under a time that recent
// is never kept.
TEST_F(PerchLookupTest, NoPerchAnswersGiveWayToPerchesOfABuildWithoutTheChangeFile) {
  struct Case {
    std::string name;
    std::function<std::optional<std::string>(KeptScan*)> lookup;
    std::string session;
    std::optional<std::uint32_t> parent;
  };
  const std::vector<Case> cases = {
      {"session lookup, the perch holds the session",
       [](KeptScan* kept) { return find_perch_by_session("sess", kept); }, "sess", std::nullopt},
      {"session lookup, the perch names this Claude process",
       [](KeptScan* kept) { return find_perch_by_session("sess", kept); }, "sess-new", claude()},
      {"lookup without fallback",
       [](KeptScan* kept) { return find_perch_holding_session("sess", kept); }, "sess",
       std::nullopt},
      {"parent lookup", [](KeptScan* kept) { return find_perch_by_parent_pid(kept); }, "sess-new",
       claude()},
  };
  for (const bool same_tick : {false, true}) {
    for (const bool one_scope : {false, true}) {
      for (const auto& c : cases) {
        SCOPED_TRACE(c.name + (same_tick ? ", within the tick of the last change" : "") +
                     (one_scope ? ", both lookups in one scan scope" : ""));
        std::optional<KeptScan> scope;
        KeptScan* const kept = one_scope ? &scope.emplace() : nullptr;
        fs::remove_all(common::kivery::kivery_dir());
        make_perch("other", PerchState::Listener, "sess-x", claude() + 1);
        // Left alone an hour; or changed just now, dated ahead so that the
        // time stays that recent however slow the test runs.
        date_kivery_back(std::chrono::minutes(same_tick ? -60 : 60));
        const auto kivery_time = fs::last_write_time(common::kivery::kivery_dir());
        ASSERT_EQ(c.lookup(kept), std::nullopt);
        testing_support::make_perch_as_older_build(
            "new", InfoJson::create("new", "listen", 1, c.session, PerchState::Listener, c.parent,
                                    std::nullopt));
        if (same_tick) fs::last_write_time(common::kivery::kivery_dir(), kivery_time);
        EXPECT_EQ(c.lookup(kept), "new");
      }
    }
  }
}

TEST_F(PerchLookupTest, TwoHoldersAreNotCachedAndTheFirstListedAnswers) {
  make_perch("one", PerchState::Listener, "sess", std::nullopt);
  make_perch("two", PerchState::Listener, "sess", std::nullopt);
  EXPECT_EQ(find_perch_by_session("sess"), listing_order()[0]);
  EXPECT_FALSE(fs::exists(cache_entry("sess")));
}

TEST_F(PerchLookupTest, MalformedSessionIdIsLookedUpWithoutTheCache) {
  make_perch("mine", PerchState::Listener, "../../escape", std::nullopt);
  EXPECT_EQ(find_perch_by_session("../../escape"), "mine");
  EXPECT_FALSE(fs::exists(session_cache_dir()));
  EXPECT_FALSE(fs::exists(home() / "escape"));
}

TEST_F(PerchLookupTest, PatchSessionIdIsBestEffort) {
  patch_session_id("nobody", "s");
  EXPECT_FALSE(fs::exists(common::kivery::perch_dir("nobody")));
  patch_session_id("../x", "s");
  EXPECT_FALSE(fs::exists(home() / "x"));

  write_file(common::kivery::info_file("junk"), "not json");
  patch_session_id("junk", "s");
  EXPECT_EQ(read_file(common::kivery::info_file("junk")), "not json");

  make_perch("mine", PerchState::Live, "old", 7);
  patch_session_id("mine", "new");
  const auto record = common::kivery::read_info("mine");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->session_id, "new");
  EXPECT_EQ(record->state, PerchState::Live);
  EXPECT_EQ(record->parent_pid, 7u);
}

TEST_F(PerchLookupTest, ClearSessionCache) {
  clear_session_cache();  // no directory: nothing happens
  EXPECT_FALSE(fs::exists(session_cache_dir()));
  EXPECT_EQ(session_cache_dir(), common::kivery::kivery_dir() / ".session-cache");

  make_perch("mine", PerchState::Listener, "sess", std::nullopt);
  ASSERT_EQ(find_perch_by_session("sess"), "mine");
  ASSERT_TRUE(fs::exists(session_cache_dir()));
  clear_session_cache();
  EXPECT_FALSE(fs::exists(session_cache_dir()));
  EXPECT_TRUE(fs::exists(common::kivery::perch_dir("mine")));
}

}  // namespace
