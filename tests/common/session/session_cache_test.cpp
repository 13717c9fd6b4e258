/*
 * Checks that the perch lookups answer the same with their cache as without it. Two plain tests
 * cover the stamp an entry rests on: its head line must read back as written, and a time counts
 * only once it is old enough. The fixture test then lets lookups fill the cache, changes a perch,
 * asks again, and compares with the answers given after the cache is cleared.
 */
#include "common/session/session_cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/home/kivery.h"
#include "common/home/perch.h"
#include "common/home/types.h"
#include "common/session/session_perch.h"
#include "support/perch_fixture.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
namespace session_cache = common::session_cache;
namespace session_perch = common::session_perch;
using common::types::InfoJson;
using common::types::PerchState;
using testing_support::TempHomeTest;

namespace {

TEST(SessionCacheStampTest, HeadLineReadsBackAndRefusesWhatItDoesNotWrite) {
  for (const session_cache::Stamp& stamp :
       {session_cache::Stamp{"1-2-3", std::nullopt}, session_cache::Stamp{"1-2-3", 1767225600}}) {
    const auto back = session_cache::parse_head(session_cache::head_line(stamp));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->token, stamp.token);
    EXPECT_EQ(back->kivery_time, stamp.kivery_time);
  }
  // Near misses: nothing at all, a time without a token, a separator with no time after it, digits
  // running into a letter, and a third field.
  for (const char* bad : {"", " 12", "1-2-3 ", "1-2-3 12x", "1-2-3 1 2"}) {
    EXPECT_FALSE(session_cache::parse_head(bad).has_value()) << bad;
  }
}

TEST(SessionCacheStampTest, OnlyATimeOldEnoughIsSettled) {
  using namespace std::chrono;
  // Times are nanoseconds since the system clock's epoch, so the 3'600'000'000'000 below is 3600
  // seconds, one hour.
  const auto now = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  EXPECT_EQ(session_cache::settled(now - 3'600'000'000'000), now - 3'600'000'000'000);
  EXPECT_EQ(session_cache::settled(now), std::nullopt);
  // A time ahead of the clock is no older than the present one, so it must not pass as settled
  // either.
  EXPECT_EQ(session_cache::settled(now + 3'600'000'000'000), std::nullopt);
  EXPECT_EQ(session_cache::settled(std::nullopt), std::nullopt);
}

class SessionCacheTest : public TempHomeTest {
 protected:
  static std::uint32_t claude() { return common::types::get_parent_pid().value(); }

  // Calling this again with the same id rewrites the record, which is how a listener is turned
  // into a psyche's perch below. A failed ASSERT leaves just this helper; the test goes on.
  static void make_perch(const std::string& id, const std::string& session,
                         std::optional<std::uint32_t> parent,
                         PerchState state = PerchState::Listener) {
    const auto info = InfoJson::create(id, "listen", 1, session, state, parent, std::nullopt);
    ASSERT_TRUE(common::kivery::write_info(id, info).ok());
    ASSERT_TRUE(common::kivery::write_ready_file(id).ok());
  }

  // A kivery left alone for an hour: answers that rest on absence are kept
  // only under a time that old.
  static void settle_kivery() {
    // This call comes first because it makes the cache directory inside the kivery; made later,
    // that directory would move the kivery's time back to now and undo the dating.
    ASSERT_TRUE(session_cache::token_before_scan().has_value());
    fs::last_write_time(common::kivery::kivery_dir(),
                        fs::file_time_type::clock::now() - std::chrono::minutes(60));
  }

  // What every lookup that keeps something in the cache answers. The last
  // one may adopt a perch (a writer too), so it comes last.
  static std::vector<std::optional<std::string>> answers(session_perch::KeptScan* kept) {
    // A braced list is evaluated left to right, so the adopting lookup does run last. No writer
    // uses the session "nobodys", which keeps a "no perch" answer in play.
    return {session_perch::find_perch_holding_session("sess", kept),
            session_perch::find_perch_holding_session("nobodys", kept),
            session_perch::find_perch_by_parent_pid(kept),
            session_perch::find_perch_by_session("sess", kept)};
  }
};

// Every writer of a perch, this build's and an older one's, between a
// lookup that kept its answers and the next: the next answers what a scan
// without any cache answers, whether or not the lookups share one scan.
TEST_F(SessionCacheTest, EveryAnswerAgreesWithAScanAfterEveryWriter) {
  const std::uint32_t parent = claude();
  struct Writer {
    std::string name;
    std::function<void()> write;
  };
  // The order matters, as each writer works on the perches left by those before it. After "a perch
  // removed" just the psyche's perch is left and all four lookups find nothing; the older build's
  // perch must then turn three of those answers into "older", while "nobodys" stays empty.
  const std::vector<Writer> writers = {
      {"a perch set up", [&] { make_perch("mine", "sess", parent); }},
      {"a perch of another session set up", [&] { make_perch("theirs", "x", parent + 1); }},
      {"the session moved", [] { session_perch::patch_session_id("theirs", "sess"); }},
      {"a ready file removed",
       [] { common::kivery::soft_stop_perch(common::kivery::perch_dir("theirs"), "theirs"); }},
      {"a ready file written",
       [] { ASSERT_TRUE(common::kivery::write_ready_file("theirs").ok()); }},
      {"a perch becomes a psyche's",
       [&] { make_perch("mine", "sess", parent, PerchState::Psyche); }},
      {"a perch removed",
       [] { common::kivery::remove_perch_dir(common::kivery::perch_dir("theirs")); }},
      {"a perch set up by an older build",
       [&] {
         testing_support::make_perch_as_older_build(
             "older", InfoJson::create("older", "listen", 1, "sess", PerchState::Listener, parent,
                                       std::nullopt));
       }},
  };
  for (const bool shared : {false, true}) {
    fs::remove_all(common::kivery::kivery_dir());
    for (const Writer& w : writers) {
      SCOPED_TRACE(w.name + (shared ? ", one scan for the lookups" : ""));
      std::optional<session_perch::KeptScan> scope;
      // Points into `scope`, which lives until the end of this iteration; with null the lookups
      // share no scan.
      session_perch::KeptScan* const kept = shared ? &scope.emplace() : nullptr;
      settle_kivery();
      (void)answers(kept);
      (void)answers(kept);
      w.write();
      const auto cached = answers(kept);
      // Without this the comparison could read the very entries it is meant to check.
      session_perch::clear_session_cache();
      EXPECT_EQ(cached, answers(nullptr));
    }
  }
}

}  // namespace
