// `kiv send` and `kiv setup` run as real processes: what they read, what they
// leave in the perch, its spool and the registry, and what they say when they
// refuse.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "common/home/kivery.h"
#include "common/home/perch.h"
#include "common/home/types.h"
#include "common/messaging/listener.h"
#include "common/messaging/protocol.h"
#include "common/messaging/registry.h"
#include "common/messaging/spool.h"
#include "common/platform/process.h"
#include "common/platform/socket.h"
#include "support/child_process.h"
#include "support/forked_child.h"
#include "support/perch_fixture.h"
#include "support/spool_drain.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using common::listener::PerchListener;
using testing_support::run_kiv;
using testing_support::RunResult;

namespace {

// Ids every command must refuse before they become paths.
const std::vector<std::string>& bad_ids() {
  static const std::vector<std::string> ids = {
      "", "a/b", "..", "a b", std::string(65, 'a'), "caf\xc3\xa9", "x/../../etc",
  };
  return ids;
}

// True when `text` is exactly one line, ending in a line feed.
bool one_line(const std::string& text) {
  return !text.empty() && text.find('\n') == text.size() - 1;
}

class SendExeTest : public testing_support::TempHomeTest {
 protected:
  SendExeTest() { env_.unset("KIV_SESSION_ID"); }

  fs::path kdir() { return common::kivery::kivery_dir(); }

  std::vector<common::spool::SpoolRow> pending(const std::string& id) {
    auto rows = common::spool::peek_all(id, kdir());
    EXPECT_TRUE(rows.ok()) << rows.error();
    return rows.ok() ? *rows : std::vector<common::spool::SpoolRow>{};
  }

  // The `deferred` column of every row of the perch's spool, in row order.
  std::vector<std::int64_t> deferred_column(const std::string& id) {
    std::vector<std::int64_t> out;
    auto db = common::spool::open_spool(id, kdir());
    EXPECT_TRUE(db.ok());
    if (!db.ok()) return out;
    auto stmt = db->prepare("SELECT deferred FROM messages ORDER BY id");
    EXPECT_TRUE(stmt.ok());
    if (!stmt.ok()) return out;
    for (auto row = stmt->step(); row.ok() && *row; row = stmt->step()) {
      out.push_back(stmt->column_int64(0));
    }
    return out;
  }

  // Entries under the kivery directory (which may not exist yet).
  std::vector<std::string> kivery_entries() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(home() / "kivery", ec)) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }

  RunResult send(const std::vector<std::string>& args, const std::string& body) {
    std::vector<std::string> argv{"send"};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = run_kiv(argv, body);
    EXPECT_FALSE(r.timed_out);
    return r;
  }
};

// A listener for `id` served on a thread of the test, as a poll would serve
// it, until one frame came or the limit passed.
class FrameCatcher {
 public:
  explicit FrameCatcher(const std::string& id) {
    auto bound = PerchListener::bind(id, std::chrono::milliseconds(100));
    EXPECT_TRUE(bound.ok()) << bound.error();
    if (!bound.ok()) return;
    listener_ = std::make_unique<PerchListener>(std::move(*bound));
  }
  ~FrameCatcher() {
    stop_ = true;
    if (served_.valid()) served_.wait();
  }

  bool ok() const { return listener_ != nullptr; }
  PerchListener& listener() { return *listener_; }

  void serve() {
    served_ = std::async(std::launch::async, [this]() -> std::optional<std::string> {
      const auto deadline = Clock::now() + testing_support::WAIT_LIMIT;
      while (!stop_ && Clock::now() < deadline) {
        if (auto frame = listener_->recv_blocking_until(deadline)) {
          frame->take();
          return frame->payload();
        }
      }
      return std::nullopt;
    });
  }
  std::optional<std::string> frame() { return served_.get(); }

 private:
  std::unique_ptr<PerchListener> listener_;
  std::atomic<bool> stop_{false};
  std::future<std::optional<std::string>> served_;
};

// A body larger than any single read or pipe buffer, in many lines.
std::string large_body(std::size_t bytes) {
  std::string body;
  for (int i = 0; body.size() < bytes; ++i) {
    body += "line " + std::to_string(i) + " <&> \"quoted\" \xc3\xa9t\xc3\xa9\n";
  }
  return body;
}

TEST_F(SendExeTest, BodyIsReadWholeFromStandardInput) {
  const std::vector<std::string> bodies = {
      "first line\nsecond line\r\n\nlast line without feed",
      "ends in a line feed\n",
      "",
      std::string("nul \0 inside", 12),
      large_body(3 * 1024 * 1024),
  };
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string target = "box-" + std::to_string(i);
    testing_support::make_perch({.id = target});
    RunResult r = send({target, "me"}, bodies[i]);
    EXPECT_EQ(r.exit.code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    auto rows = pending(target);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].from_id, "me");
    EXPECT_TRUE(rows[0].body == bodies[i])
        << "body of " << rows[0].body.size() << " bytes, sent " << bodies[i].size();
  }
}

// Typed on a terminal, the body comes after one line saying how it ends;
// from a pipe nothing is said (above).
TEST_F(SendExeTest, TerminalOnStandardInputGetsOneHintLine) {
  testing_support::make_perch({.id = "alice"});
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string slave = ::ptsname(master);
  const fs::path err = root() / "send-stderr";
  const std::string exe = testing_support::kiv_exe().string();
  testing_support::ForkedChild sender([&] {
    const int in = ::open(slave.c_str(), O_RDWR | O_NOCTTY);
    if (in < 0 || ::dup2(in, 0) < 0) return 120;
    const int out = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || ::dup2(out, 2) < 0) return 121;
    ::execl(exe.c_str(), exe.c_str(), "send", "alice", "bob", static_cast<char*>(nullptr));
    return 122;
  });
  // Typing starts once the terminal is the sender's standard input.
  const fs::path its_input = fs::path("/proc") / std::to_string(sender.pid()) / "fd" / "0";
  ASSERT_TRUE(testing_support::eventually([&] {
    std::error_code ec;
    return fs::read_symlink(its_input, ec) == slave;
  }));
  // Typed: a line, then end of file (Ctrl-D at the start of a line).
  const std::string typed = "typed by hand\n\x04";
  ASSERT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  // One end-of-file key ends the body; a sender still waiting for another
  // is freed by closing the terminal.
  EXPECT_TRUE(testing_support::eventually(
      [&] { return !common::process::is_alive(static_cast<std::uint32_t>(sender.pid())); },
      std::chrono::seconds(10)))
      << "still reading after end of file";
  ::close(master);
  EXPECT_EQ(sender.wait(), 0);
  EXPECT_EQ(testing_support::read_file(err),
            "kiv: send: reading the message from standard input until end of file (Ctrl-D)\n");
  auto rows = pending("alice");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].body, "typed by hand\n");
}

TEST_F(SendExeTest, ListeningPerchGetsTheWholeBodyInOneFrame) {
  const std::string body = large_body(2 * 1024 * 1024);
  FrameCatcher catcher("inbox");
  ASSERT_TRUE(catcher.ok());
  catcher.serve();
  RunResult r = send({"inbox", "me"}, body);
  EXPECT_EQ(r.exit.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto frame = catcher.frame();
  ASSERT_TRUE(frame.has_value());
  EXPECT_TRUE(*frame == common::protocol::format_payload("me", body));
  EXPECT_TRUE(pending("inbox").empty());
}

TEST_F(SendExeTest, OmittedSenderIsAnonymousOnBothRoads) {
  // Spooled: an empty sender.
  RunResult r = send({"nobody-listens"}, "hi there");
  EXPECT_EQ(r.exit.code, 0) << r.err;
  auto rows = pending("nobody-listens");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].from_id, "");
  EXPECT_EQ(rows[0].body, "hi there");

  // Over TCP: a frame without a header line.
  FrameCatcher catcher("inbox");
  ASSERT_TRUE(catcher.ok());
  catcher.serve();
  r = send({"inbox"}, "hi\nthere");
  EXPECT_EQ(r.exit.code, 0) << r.err;
  EXPECT_EQ(catcher.frame(), std::optional<std::string>("hi\nthere\n"));
}

TEST_F(SendExeTest, ReplyToAnswersThatPerchAsTargetOrFrom) {
  struct Case {
    std::vector<std::string> argv;
    std::string answered;
    std::string as;
  };
  const Case cases[] = {
      {{"send", "alice", "--reply-to", "bob"}, "bob", "alice"},
      {{"send", "alice", "carol", "--reply-to", "bob"}, "bob", "carol"},
      {{"send", "--reply-to", "dave", "erin"}, "dave", "erin"},
      {{"deliver", "frank", "gina"}, "frank", "gina"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv[1]);
    RunResult r = run_kiv(c.argv, "answer");
    EXPECT_EQ(r.exit.code, 0) << r.err;
    auto rows = pending(c.answered);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].from_id, c.as);
    EXPECT_EQ(rows[0].body, "answer");
    // The one who answers gets nothing.
    EXPECT_FALSE(fs::exists(common::kivery::perch_dir(c.as)));
    ASSERT_TRUE(testing_support::drain_all(c.answered, kdir()).ok());
  }
}

TEST_F(SendExeTest, DeferredSpoolsOnlyEvenWhenAListenerIsRegistered) {
  testing_support::make_perch({.id = "inbox"});
  FrameCatcher catcher("inbox");
  ASSERT_TRUE(catcher.ok());
  ASSERT_TRUE(common::registry::lookup_address("inbox", kdir()).has_value());

  RunResult r = send({"inbox", "me", "--deferred"}, "later\nplease");
  EXPECT_EQ(r.exit.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");

  // The sender has exited: any connection it had made would be queued now.
  EXPECT_EQ(catcher.listener().recv_blocking_until(Clock::now()), std::nullopt);
  auto rows = pending("inbox");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].from_id, "me");
  EXPECT_EQ(rows[0].body, "later\nplease");
  EXPECT_EQ(deferred_column("inbox"), std::vector<std::int64_t>{1});
  EXPECT_EQ(*common::spool::pending_count_non_deferred("inbox", kdir()), 0);
  EXPECT_TRUE(fs::exists(common::kivery::perch_dir("inbox") / ".has-messages"));
}

TEST_F(SendExeTest, InvalidIdsAreRefusedBeforeAnythingIsWritten) {
  for (const std::string& bad : bad_ids()) {
    SCOPED_TRACE("id '" + bad + "'");
    std::vector<std::vector<std::string>> asks = {
        {bad, "me"},
        {"good", "--reply-to", bad},
        {bad, "me", "--deferred"},
    };
    // An empty FROM is the anonymous sender, not a bad one.
    if (!bad.empty()) asks.push_back({"good", bad});
    for (const auto& args : asks) {
      RunResult r = send(args, "body");
      EXPECT_EQ(r.exit.code, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(one_line(r.err)) << r.err;
      EXPECT_EQ(r.err.rfind("kiv: send: ", 0), 0u) << r.err;
      EXPECT_NE(r.err.find("invalid agent_id"), std::string::npos) << r.err;
    }
  }
  EXPECT_EQ(kivery_entries(), std::vector<std::string>{});
}

TEST_F(SendExeTest, MessageThatCanBeNeitherSentNorSpooledFails) {
  // A regular file where the perch directory should be.
  testing_support::write_file(kdir() / "blocked", "not a directory");
  for (const auto& extra : {std::vector<std::string>{}, std::vector<std::string>{"--deferred"}}) {
    std::vector<std::string> args{"blocked", "me"};
    args.insert(args.end(), extra.begin(), extra.end());
    SCOPED_TRACE(extra.empty() ? "plain" : "deferred");
    RunResult r = send(args, "lost?");
    EXPECT_NE(r.exit.code, 0);
    EXPECT_TRUE(r.exit.exited);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(one_line(r.err)) << r.err;
    EXPECT_EQ(r.err.rfind("kiv: send: could not ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("'blocked'"), std::string::npos) << r.err;
  }
  EXPECT_EQ(testing_support::read_file(kdir() / "blocked"), "not a directory");
}

class SetupExeTest : public SendExeTest {};

TEST_F(SetupExeTest, WritesACompactBusyListenerRecordAndReady) {
  RunResult r = run_kiv({"setup", "alpha"});
  EXPECT_EQ(r.exit.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");

  const fs::path info = common::kivery::info_file("alpha");
  const std::string text = testing_support::read_file(info);
  auto parsed = common::types::parse_info_json(text);
  ASSERT_TRUE(parsed.ok()) << text;
  // Compact, keys in field order. The values that vary (the time, the new
  // session id, the process that ran setup and its start) are taken from the
  // record.
  ASSERT_TRUE(parsed->parent_pid.has_value()) << text;
  ASSERT_TRUE(parsed->parent_start.has_value()) << text;
  EXPECT_EQ(text, R"({"kiv_id":"alpha","started":")" + parsed->started +
                      R"(","mode":"listen","pid":"BUSY","session_id":")" + parsed->session_id +
                      R"(","state":"listener","parent_pid":)" +
                      std::to_string(*parsed->parent_pid) + R"(,"parent_start":)" +
                      std::to_string(*parsed->parent_start) + "}");
  EXPECT_EQ(parsed->kiv_id, "alpha");
  EXPECT_EQ(parsed->mode, "listen");
  EXPECT_EQ(parsed->pid, common::types::PidValue::text("BUSY"));
  EXPECT_EQ(parsed->state, common::types::PerchState::Listener);
  EXPECT_FALSE(parsed->session_id.empty());
  EXPECT_EQ(fs::status(info).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  EXPECT_TRUE(fs::exists(common::kivery::ready_file("alpha")));
  EXPECT_TRUE(common::kivery::is_perch_online("alpha"));
  // No listener: nothing registered, and a message waits in the spool.
  EXPECT_FALSE(common::registry::lookup_address("alpha", kdir()).has_value());
  r = send({"alpha", "me"}, "waiting");
  EXPECT_EQ(r.exit.code, 0) << r.err;
  EXPECT_EQ(pending("alpha").size(), 1u);
}

TEST_F(SetupExeTest, TakesModeAndTheSessionIdFromTheEnvironment) {
  RunResult r = run_kiv({"setup", "beta", "custom"}, std::nullopt, {{"KIV_SESSION_ID", "sess-42"}});
  EXPECT_EQ(r.exit.code, 0) << r.err;
  auto info = common::kivery::read_info("beta");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->mode, "custom");
  EXPECT_EQ(info->session_id, "sess-42");
  EXPECT_EQ(info->pid, common::types::PidValue::text("BUSY"));
}

// `setup` of a perch that already has a record keeps what the record knew:
// the project history (which `list --here` matches on), parent_id and
// agent_id, as a restarted `poll` does. Pid 1 is not a kiv process, so the
// pid becomes "BUSY".
TEST_F(SetupExeTest, SetupOfAnExistingPerchKeepsItsHistory) {
  auto old = common::types::InfoJson::create("gamma", "listen", 1, "s-1",
                                             common::types::PerchState::Live, 1, "/work/x");
  old.parent_id = "boss";
  old.agent_id = "agent-7";
  old.project_history = {"repo-a", "repo-b"};
  ASSERT_TRUE(common::kivery::write_info("gamma", old).ok());

  RunResult r = run_kiv({"setup", "gamma"});
  EXPECT_EQ(r.exit.code, 0) << r.err;
  auto info = common::kivery::read_info("gamma");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->pid, common::types::PidValue::text("BUSY"));
  EXPECT_EQ(info->project_history, old.project_history);
  EXPECT_EQ(info->parent_id, old.parent_id);
  EXPECT_EQ(info->agent_id, old.agent_id);
}

TEST_F(SetupExeTest, RefusesBadIds) {
  for (const std::string& bad : bad_ids()) {
    SCOPED_TRACE("id '" + bad + "'");
    RunResult r = run_kiv({"setup", bad});
    EXPECT_EQ(r.exit.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(one_line(r.err)) << r.err;
    EXPECT_EQ(r.err.rfind("kiv: setup: invalid agent_id", 0), 0u) << r.err;
  }
  EXPECT_EQ(kivery_entries(), std::vector<std::string>{});
}

}  // namespace

// A home left open to others (the mistake kiv mends by tightening it): what
// another user planted there beforehand must not steer a send to their
// listener. The planting is done by a child that became another user.
TEST_F(SendExeTest, NothingAnotherUserPlantedInAnOpenHomeRedirectsASend) {
  if (!testing_support::running_as_root()) GTEST_SKIP() << "needs root to act as another user";
  struct Case {
    std::string name;
    // Plants, as the other user, what names `address` for perch "bob".
    std::function<int(const std::string& address, std::uint32_t bob_pid)> plant;
  };
  // Named before any fork: the other user must not resolve the home itself.
  const fs::path cache = kdir() / ".address-cache";
  const fs::path registry = kdir() / ".registry";
  const std::vector<Case> cases = {
      {"address cache of theirs",
       [&](const std::string& address, std::uint32_t bob_pid) {
         std::error_code ec;
         fs::create_directory(cache, ec);
         std::ofstream(cache / ".changes") << "planted";
         std::ofstream(cache / "bob") << "planted\n"
                                      << address << "\n"
                                      << bob_pid << "\nlong ago\n";
         return ec ? 1 : 0;
       }},
      {"registry of theirs",
       [&](const std::string& address, std::uint32_t bob_pid) {
         sqlite3* db = nullptr;
         if (sqlite3_open(registry.c_str(), &db) != SQLITE_OK) return 1;
         const std::string sql =
             "PRAGMA journal_mode=WAL; CREATE TABLE agents (id TEXT PRIMARY KEY, address TEXT, "
             "pid INTEGER, started TEXT); INSERT INTO agents VALUES ('bob', '" +
             address + "', " + std::to_string(bob_pid) + ", 'long ago');";
         const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
         sqlite3_close(db);
         return rc == SQLITE_OK ? 0 : 1;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home());
    // bob's perch is set up; its poll is another process that runs.
    testing_support::make_perch({.id = "bob", .session = "sess-bob"});
    testing_support::ChildSpec sleeper;
    sleeper.program = "/bin/sleep";
    sleeper.args = {"60"};
    sleeper.discard_stdout = true;
    testing_support::ChildProcess bob_poll(sleeper);
    // Everyone may write in the home and the kivery.
    for (const fs::path& dir : {root(), home(), kdir()}) {
      fs::permissions(dir, fs::perms::all, fs::perm_options::replace);
    }
    fs::remove_all(cache);
    fs::remove(registry);
    auto theirs = common::socket::TcpListener::bind_loopback();
    ASSERT_TRUE(theirs.ok()) << theirs.error();
    const std::string address = *theirs->local_address();
    testing_support::ForkedChild planter([&] {
      if (!testing_support::become_nobody()) return 2;
      return c.plant(address, static_cast<std::uint32_t>(bob_poll.pid()));
    });
    ASSERT_EQ(planter.wait(), 0);

    const RunResult r = send({"bob", "alice"}, "SECRET for bob");
    EXPECT_EQ(r.exit.code, 0) << r.err;
    EXPECT_FALSE(theirs->wait_readable(0)) << "the message went to their listener";
    const auto rows = pending("bob");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].body, "SECRET for bob");
  }
}
