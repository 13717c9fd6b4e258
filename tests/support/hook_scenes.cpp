/*
 * Lays out on disk the state a hook meets: perches, spools with a backlog, and an agent's memory
 * files. A perch is written as an info file, plus a ready file when it is up. The functions hand
 * nothing to each other in memory; they meet only in the home they write to. A failed write or
 * open returns false at once and leaves what was already written in place.
 */
#include "support/hook_scenes.h"

#include "common/home/kivery.h"
#include "common/home/perch.h"
#include "common/messaging/spool.h"
#include "common/tracked/git.h"
#include "common/tracked/tracked_worktree.h"

namespace testing_support::hook_scenes {

namespace {

using common::types::InfoJson;
using common::types::PerchState;

// Info is written before the ready file, so a failure between the two leaves a perch that is not
// up, never a ready file without its info.
bool set_up(const std::string& id, const std::string& session, bool up) {
  // Perches of other sessions name a parent process that is not ours.
  const InfoJson info = InfoJson::create(id, "listen", 1, session, PerchState::Listener, 1, {});
  if (!common::kivery::write_info(id, info).ok()) return false;
  if (up && !common::kivery::write_ready_file(id).ok()) return false;
  return true;
}

}  // namespace

bool crowd(int others, int up) {
  for (int i = 0; i < others; ++i) {
    const std::string n = std::to_string(i);
    // With `others` 5 and `up` 2, other-0 and other-1 get a ready file and other-2 to other-4 only
    // their info.
    if (!set_up("other-" + n, "session-of-other-" + n, i < up)) return false;
  }
  return true;
}

bool own(const std::string& id, const std::string& session) {
  if (!set_up(id, session, true)) return false;
  return common::spool::open_spool(id, common::kivery::kivery_dir()).ok();
}

bool fill(const std::string& id, int n) {
  const auto kivery = common::kivery::kivery_dir();
  auto db = common::spool::open_spool(id, kivery);
  // Clearing first makes `n` the total, not an addition to an earlier backlog.
  if (!db.ok() || !db->exec("DELETE FROM messages").ok()) return false;
  const std::string body =
      "Please look at the failing integration test in the build before you push; the "
      "fixture changed under it and the expected block needs the new banner. Reply when done.";
  // A backlog of thousands goes in with one statement; the last row (or
  // each of a few) comes through spool_message, which also sets the marker.
  const int bulk = n > 100 ? n - 1 : 0;
  if (bulk > 0) {  // the statement ends before spool_message opens its own connection
    // The recursive part counts i from 0 to bulk - 1. For n = 1000, bulk is 999: this adds #0 to
    // #998 and the loop below spools #999.
    auto insert = db->prepare(
        "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?1) "
        "SELECT 'peer-' || (i % 3), ?2 || ' #' || i, CAST(strftime('%s', 'now') AS INTEGER), 0, 0 "
        "FROM n");
    if (!insert.ok() || !insert->bind(1, static_cast<std::int64_t>(bulk)).ok() ||
        !insert->bind(2, std::string_view(body)).ok() || !insert->step().ok()) {
      return false;
    }
  }
  for (int i = bulk; i < n; ++i) {
    const auto st = common::spool::spool_message(id, "peer-" + std::to_string(i % 3),
                                                 body + " #" + std::to_string(i), kivery);
    if (!st.ok()) return false;
  }
  return true;
}

bool perch(const std::string& id, PerchState state, const std::string& pid,
           const std::string& session, std::optional<std::uint32_t> parent) {
  InfoJson info = InfoJson::create(id, "listen", 1, session, state, parent, {});
  // "4242" is stored as a number; "BUSY", "-1" and an empty pid stay text, so `stoul` is given
  // digits only.
  const bool numeric = !pid.empty() && pid.find_first_not_of("0123456789") == std::string::npos;
  info.pid = numeric ? common::types::PidValue::number(static_cast<std::uint32_t>(std::stoul(pid)))
                     : common::types::PidValue::text(pid);
  if (!common::kivery::write_info(id, info).ok()) return false;
  return common::kivery::write_ready_file(id).ok();
}

bool live_context(const std::filesystem::path& repo, const std::string& id) {
  // Neither the worktree call nor `stamp` takes `repo`, so the current directory has to be set
  // before both. The change holds for the whole process, and a missing directory throws instead of
  // returning false.
  std::filesystem::current_path(repo);
  // The agent's worktree of the tracked store, as any save leaves it.
  if (!common::tracked::ensure_agent_worktree(id).ok()) return false;
  const auto dir = common::kivery::agent_worktree_path(id);
  std::string memformat = "<memformat-spec>\n";
  for (int i = 0; i < 40; ++i) memformat += "  <rule n=\"" + std::to_string(i) + "\">keep</rule>\n";
  memformat += "</memformat-spec>\n";
  if (!common::kivery::atomic_write_string(dir / "memformat.xml", memformat).ok()) return false;
  std::string body = "## Status\n";
  for (int i = 0; i < 200; ++i) body += "- note " + std::to_string(i) + " about the work\n";
  const std::string text = common::git::yaml_frontmatter(common::git::stamp()) + body;
  return common::kivery::atomic_write_string(dir / "live_context.md", text).ok();
}

}  // namespace testing_support::hook_scenes
