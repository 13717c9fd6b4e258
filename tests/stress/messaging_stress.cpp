// Stress run of the messaging path: many sender processes deliver numbered
// messages to a few perches while each perch's poll is ended and restarted
// over and over and hook-check shows pending messages beside it. At the end,
// after a last drain, every message a sender handed over must have come out,
// through a poll's EVENT line or a hook's message block.
//
// Three ways to end the polls, one test each:
// - SIGTERM: the poll's own clean end; every message comes out exactly once.
// - SIGKILL: no clean end at all. Nothing is lost; a kill landing between
//   printing a line and recording it may show that one message twice, so
//   duplicates may not outnumber the kills.
// - SIGSTOP, then SIGKILL: a poll frozen, now and then for longer than a
//   sender waits for it (so senders give up on it, reset their connection
//   and spool), then killed. The same bounds as SIGKILL.
// - SIGSTOP, SIGCONT, then SIGTERM: a poll frozen for about as long as a
//   sender waits for it, so senders give up on frames it prints as it
//   resumes; no process is killed, so every message comes out exactly once.
// - The same while another connection holds each spool's write lock in
//   bursts at random moments, some of them longer than the busy timeout,
//   and most polls resume into a spool held past it: writers fall back to
//   the overflow folder, and a resumed poll marking the copy of a frame its
//   sender gave up on meets a busy spool. Still no process is killed, so
//   every message comes out exactly once.
// The counts are printed.
//
// Its own binary with the ctest label "stress". Runs short by default; the
// environment variable KIV_STRESS_MESSAGES (messages in all, default 5000)
// makes it longer when run by hand:
//
//   KIV_STRESS_MESSAGES=50000 build-tests/tests/kiv_stress_tests
//
// The mode with the bursts draws its frozen times and its bursts from a
// seed it prints; KIV_TEST_SEED=<seed> draws the same ones again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/home/kivery.h"
#include "common/messaging/listener.h"
#include "common/messaging/spool.h"
#include "common/messaging/sqlite_db.h"
#include "kiv/send.h"
#include "support/child_process.h"
#include "support/forked_child.h"
#include "support/perch_fixture.h"
#include "support/temp_home.h"
#include "support/test_seed.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::ChildSpec;
using testing_support::ForkedChild;

namespace {

constexpr int SENDERS = 32;
constexpr int PERCHES = 4;
// Perches 0 .. HOOKED-1 are also shown through hook-check.
constexpr int HOOKED = 2;

// How the polls are ended, and whether the spools are held meanwhile.
enum class Mode { Term, Kill, StopThenKill, StopPastTakeTimeout, StopPastTakeTimeoutBusySpool };

const char* mode_name(Mode mode) {
  switch (mode) {
    case Mode::Term:
      return "SIGTERM";
    case Mode::Kill:
      return "SIGKILL";
    case Mode::StopThenKill:
      return "SIGSTOP+SIGKILL";
    case Mode::StopPastTakeTimeout:
      return "SIGSTOP+SIGCONT+SIGTERM";
    case Mode::StopPastTakeTimeoutBusySpool:
      return "SIGSTOP+SIGCONT+SIGTERM, spools held in bursts";
  }
  return "?";
}

// Modes in which no process is killed: every message comes out once.
bool nothing_killed(Mode mode) {
  return mode == Mode::Term || mode == Mode::StopPastTakeTimeout ||
         mode == Mode::StopPastTakeTimeoutBusySpool;
}

bool stopped_past_take_timeout(Mode mode) {
  return mode == Mode::StopPastTakeTimeout || mode == Mode::StopPastTakeTimeoutBusySpool;
}

// A generator for one of the run's actors (`role`, `index`), drawn from the
// run's seed.
std::mt19937 seeded_rng(std::uint32_t seed, int role, int index) {
  std::seed_seq seq{seed, static_cast<std::uint32_t>(role), static_cast<std::uint32_t>(index)};
  return std::mt19937(seq);
}

int message_total() {
  if (const char* v = std::getenv("KIV_STRESS_MESSAGES")) {
    const int n = std::atoi(v);
    if (n > 0) return n;
  }
  return 5000;
}

std::string perch_id(int p) { return "stress" + std::to_string(p); }
std::string session_of(int p) { return "5e55104e-0000-4000-8000-00000000000" + std::to_string(p); }
std::string sender_name(int s) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "s%02d", s);
  return buf;
}
// Plain letters, digits and '-', so it reads the same escaped or not.
std::string message_id(int s, int k) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "m-s%02d-%06d", s, k);
  return buf;
}
long long ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

const std::regex ID_PATTERN("m-s[0-9]{2}-[0-9]{6}");

std::string hook_input(const std::string& session) {
  nlohmann::ordered_json in;
  in["session_id"] = session;
  in["hook_event_name"] = "PreToolUse";
  in["tool_name"] = "Bash";
  in["tool_input"] = {{"command", "ls"}};
  return in.dump();
}

// How a sender handed over one message: L listener, S spool (both by
// deliver_body), D deferred spool row, K a real `kiv send` (road unknown);
// or did not: B refused because the spool stayed locked past the busy
// timeout (a poll frozen inside a write holds the lock; on a loaded machine
// heavy contention can do it too), which the sender reports as a failure,
// and F failed otherwise. Only a message that was handed over must come out.
struct Sent {
  char road = '?';
  int perch = 0;
};

// One sender process: its share of the messages, each to a perch in turn.
// Writes "<id> <road> <perch>" per message to `report`.
int run_sender(int s, int count, const fs::path& report) {
  const fs::path kdir = common::kivery::kivery_dir();
  std::string lines;
  std::string errors;
  for (int k = 0; k < count; ++k) {
    const int p = (s + k) % PERCHES;
    const std::string id = message_id(s, k);
    const std::string body = "stress " + id;
    char road = 'F';
    std::string error;
    try {
      if (k % 40 == 7 || k % 40 == 27) {
        std::vector<std::string> args{"send"};
        if (k % 40 == 27) args.emplace_back("--deferred");
        args.push_back(perch_id(p));
        args.push_back(sender_name(s));
        const auto r = testing_support::run_kiv(args, body);
        if (!r.timed_out && r.exit.exited && r.exit.code == 0) {
          road = 'K';
        } else {
          // How it ended too: a send killed or timed out has nothing to say.
          error = "kiv send (" +
                  (r.timed_out     ? std::string("timed out")
                   : r.exit.exited ? "exit " + std::to_string(r.exit.code)
                                   : "signal " + std::to_string(r.exit.signal)) +
                  "): " + r.err;
        }
      } else if (k % 10 == 3) {
        const auto st =
            common::spool::spool_message_deferred(perch_id(p), sender_name(s), body, kdir);
        if (st.ok()) {
          road = 'D';
        } else {
          error = "spool: " + st.error();
        }
      } else {
        const auto r = kiv::send::deliver_body(perch_id(p), sender_name(s), body);
        if (r.ok()) {
          road = *r == kiv::send::Route::Listener ? 'L' : 'S';
        } else {
          error = "deliver: " + r.error();
        }
      }
    } catch (const std::exception& e) {
      error = std::string("exception: ") + e.what();
    }
    if (road == 'F' && error.find("database is locked") != std::string::npos) {
      road = 'B';
    } else if (road == 'F') {
      errors += id + ": " + error + "\n";
    }
    lines += id + " " + road + " " + std::to_string(p) + "\n";
  }
  testing_support::write_file(report, lines);
  if (!errors.empty()) testing_support::write_file(report.string() + ".err", errors);
  return errors.empty() ? 0 : 3;
}

// Holds one perch's spool write lock (BEGIN IMMEDIATE on a connection of its
// own) in bursts at random moments until told to end, a third of them longer
// than the busy timeout, so that whoever waits for the lock gives up. A poll
// cycler may also ask for the lock to be held from now on for a while, just
// before it resumes its poll. The lock is let go at once when told to end,
// and on every way out: closing the connection rolls the transaction back.
class SpoolHolder {
 public:
  using Clock = std::chrono::steady_clock;

  SpoolHolder(int perch, std::mt19937 rng) : perch_(perch), rng_(rng) {}

  void run(const std::atomic<bool>& done) {
    std::uniform_int_distribution<int> gap_ms(500, 4000);
    std::uniform_int_distribution<int> short_ms(300, 3000);
    std::uniform_int_distribution<int> past_busy_ms(500, 2500);
    std::uniform_int_distribution<int> one_in(0, 2);
    const fs::path db_path = common::kivery::perch_dir(perch_id(perch_)) / "spool.db";
    while (!done.load()) {
      const auto gap = std::chrono::milliseconds(gap_ms(rng_));
      const auto length = one_in(rng_) == 0 ? BUSY + std::chrono::milliseconds(past_busy_ms(rng_))
                                            : std::chrono::milliseconds(short_ms(rng_));
      const auto until = Clock::now() + gap;
      while (!done.load() && !asked() && Clock::now() < until) std::this_thread::sleep_for(10ms);
      if (done.load()) break;
      hold(db_path, length, done);
    }
  }

  /// Asks for the lock to be held from now for at least `length`, by a
  /// burst already on or one begun at once; true once it is held, false
  /// when it could not be taken within a few seconds.
  bool hold_now(std::chrono::milliseconds length) {
    asked_until_ = (Clock::now() + length).time_since_epoch().count();
    return testing_support::eventually([&] { return holding_.load(); }, 3s);
  }

  int bursts() const { return bursts_; }
  int asked_bursts() const { return asked_bursts_; }
  int past_busy() const { return past_busy_; }
  int missed() const { return missed_; }
  const std::string& last_miss() const { return last_miss_; }
  long long held_ms() const { return held_ms_; }

  static constexpr std::chrono::milliseconds BUSY{common::sqlite::BUSY_TIMEOUT_MS};

 private:
  Clock::time_point asked_until() const {
    return Clock::time_point(Clock::duration(asked_until_.load()));
  }
  bool asked() const { return asked_until() > Clock::now(); }

  void hold(const fs::path& db_path, std::chrono::milliseconds length,
            const std::atomic<bool>& done) {
    sqlite3* raw = nullptr;
    const int opened = sqlite3_open_v2(db_path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    const std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close_v2);
    // A poll stopped inside a write keeps the lock from us: no burst then.
    if (opened == SQLITE_OK) sqlite3_busy_timeout(db.get(), 1000);
    if (opened != SQLITE_OK ||
        sqlite3_exec(db.get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
      ++missed_;
      last_miss_ = db ? sqlite3_errmsg(db.get()) : "out of memory";
      // A refusal can come at once: pause, or an asked-for burst spins.
      const auto until = Clock::now() + 100ms;
      while (!done.load() && Clock::now() < until) std::this_thread::sleep_for(10ms);
      return;
    }
    holding_ = true;
    const auto started = Clock::now();
    bool was_asked = asked();
    while (!done.load() && Clock::now() < std::max(started + length, asked_until())) {
      was_asked = was_asked || asked();
      std::this_thread::sleep_for(10ms);
    }
    sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    holding_ = false;
    const auto held = Clock::now() - started;
    ++bursts_;
    if (was_asked) ++asked_bursts_;
    if (held > BUSY) ++past_busy_;
    held_ms_ += std::chrono::duration_cast<std::chrono::milliseconds>(held).count();
  }

  int perch_;
  std::mt19937 rng_;
  // Until when a cycler asked for the lock (steady clock ticks).
  std::atomic<Clock::rep> asked_until_{0};
  std::atomic<bool> holding_{false};
  int bursts_ = 0;
  int asked_bursts_ = 0;
  int past_busy_ = 0;
  int missed_ = 0;
  std::string last_miss_;
  long long held_ms_ = 0;
};

// Starts, lets run a while, and ends one perch's poll again and again until
// told to end; keeps everything the polls printed.
class PollCycler {
 public:
  // `holder`, when there is one, holds the perch's spool in bursts.
  PollCycler(int perch, Mode mode, std::mt19937 rng, SpoolHolder* holder)
      : perch_(perch), mode_(mode), rng_(rng), holder_(holder) {}

  void run(const std::atomic<bool>& done) {
    std::mt19937& rng = rng_;
    std::uniform_int_distribution<int> life_ms(50, 400);
    std::uniform_int_distribution<int> frozen_ms(100, 1000);
    while (!done.load()) {
      ChildSpec spec;
      spec.program = testing_support::kiv_exe();
      spec.args = {"poll", perch_id(perch_), "listen", "--session-id", session_of(perch_)};
      const auto started = std::chrono::steady_clock::now();
      ChildProcess poll(spec);
      const auto pid = static_cast<std::uint32_t>(poll.pid());
      // End only a poll that serves: a SIGTERM before its stop handlers are
      // in would end it the hard way.
      const bool up = testing_support::eventually(
          [&] { return testing_support::poll_is_up(perch_id(perch_), pid); },
          common::listener::REGISTER_WAIT + 30s);
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(life_ms(rng));
      while (std::chrono::steady_clock::now() < until) {
        if (auto line = poll.read_line(20ms)) output_ += *line + "\n";
      }
      if (mode_ == Mode::StopThenKill) {
        poll.send_signal(SIGSTOP);
        // Now and then frozen for longer than a sender waits for it.
        const auto frozen = cycles_ % 6 == 5 ? kiv::send::TAKE_TIMEOUT + 1s
                                             : std::chrono::milliseconds(frozen_ms(rng));
        std::this_thread::sleep_for(frozen);
      }
      if (stopped_past_take_timeout(mode_)) {
        // Resumed just before, at, or just after the moment its senders
        // give up on it, then left to print what it holds.
        std::uniform_int_distribution<int> around_ms(0, 2500);
        poll.send_signal(SIGSTOP);
        std::this_thread::sleep_for(kiv::send::TAKE_TIMEOUT +
                                    std::chrono::milliseconds(around_ms(rng)));
        if (holder_) {
          // Three times in four it resumes into a spool held past the busy
          // timeout: the first marks it makes, of the copies senders stored
          // as they gave up on it, meet a busy spool.
          std::uniform_int_distribution<int> quarter(0, 3);
          std::uniform_int_distribution<int> past_busy_ms(2000, 6000);
          const bool hold = quarter(rng) != 0;
          const auto length = SpoolHolder::BUSY + std::chrono::milliseconds(past_busy_ms(rng));
          if (hold && holder_->hold_now(length)) ++held_resumes_;
        }
        poll.send_signal(SIGCONT);
        const auto drain_until = std::chrono::steady_clock::now() + 1500ms;
        while (std::chrono::steady_clock::now() < drain_until) {
          if (auto line = poll.read_line(20ms)) output_ += *line + "\n";
        }
      }
      const bool terminate = nothing_killed(mode_);
      poll.send_signal(terminate ? SIGTERM : SIGKILL);
      const auto end = poll.finish();
      output_ += poll.out();
      const bool clean = end && end->exited && end->code == 0;
      if (!end || (terminate && !clean)) {
        bad_ends_ += (up ? "" : "(never came up) ") + std::string("exit ") +
                     (end ? (end->exited ? std::to_string(end->code)
                                         : "by signal " + std::to_string(end->signal))
                          : "timed out") +
                     " after " + std::to_string(ms_since(started)) + " ms: " + poll.err() + "\n";
      }
      if (end && !end->exited && end->signal == SIGKILL) ++kills_;
      ++cycles_;
    }
  }

  const std::string& output() const { return output_; }
  int cycles() const { return cycles_; }
  int kills() const { return kills_; }
  int held_resumes() const { return held_resumes_; }
  const std::string& bad_ends() const { return bad_ends_; }

 private:
  int perch_;
  Mode mode_;
  std::mt19937 rng_;
  SpoolHolder* holder_;
  std::string output_;
  int cycles_ = 0;
  int kills_ = 0;
  int held_resumes_ = 0;
  std::string bad_ends_;
};

// Runs hook-check for one perch's session again and again until told to end.
class HookRunner {
 public:
  explicit HookRunner(int perch) : perch_(perch) {}

  void run(const std::atomic<bool>& done) {
    const std::string input = hook_input(session_of(perch_));
    while (!done.load()) {
      const auto r = testing_support::run_kiv({"hook-check"}, input);
      if (r.timed_out || !r.exit.exited || r.exit.code != 0) {
        // The spool stayed locked past the busy timeout (a poll frozen
        // inside a write holds it): said so, and nothing is marked.
        if (!r.timed_out && r.err.find("locked") != std::string::npos) {
          ++locked_;
        } else {
          ++failures_;
        }
      }
      output_ += r.out;
      if (!r.out.empty()) ++shown_blocks_;
      // Shown, but the spool stayed locked past the busy timeout when the
      // hook came to mark them (a disk too slow for the senders' flushes):
      // said so, and the next reader may show them once more.
      if (r.err.find("cannot mark messages delivered") != std::string::npos) {
        unmarked_output_ += r.out;
      }
      std::this_thread::sleep_for(10ms);
    }
  }

  const std::string& output() const { return output_; }
  int failures() const { return failures_; }
  int locked() const { return locked_; }
  int shown_blocks() const { return shown_blocks_; }
  const std::string& unmarked_output() const { return unmarked_output_; }

 private:
  int perch_;
  std::string output_;
  std::string unmarked_output_;
  int failures_ = 0;
  int locked_ = 0;
  int shown_blocks_ = 0;
};

void count_ids(const std::string& text, std::map<std::string, int>& seen) {
  for (std::sregex_iterator it(text.begin(), text.end(), ID_PATTERN), end; it != end; ++it) {
    ++seen[it->str()];
  }
}

// Every spool row of a perch: message id -> delivered flag.
std::map<std::string, bool> spool_rows(int p) {
  std::map<std::string, bool> rows;
  auto db = common::spool::open_spool(perch_id(p), common::kivery::kivery_dir());
  if (!db.ok()) return rows;
  auto stmt = db->prepare("SELECT body, delivered FROM messages");
  if (!stmt.ok()) return rows;
  while (true) {
    auto more = stmt->step();
    if (!more.ok() || !*more) break;
    const std::string body = stmt->column_text(0);
    std::smatch m;
    if (std::regex_search(body, m, ID_PATTERN)) rows[m.str()] = stmt->column_int64(1) != 0;
  }
  return rows;
}

class MessagingStressTest : public testing_support::TempHomeTest,
                            public ::testing::WithParamInterface<Mode> {
 protected:
  MessagingStressTest() {
    for (const char* name :
         {"KIV_SESSION_ID", "KIV_TEST_HANDOFF_EXE", "KIV_UNDER_WRAPPER", "KIV_HANDOFF_CHILD"}) {
      env_.unset(name);
    }
  }
};

TEST_P(MessagingStressTest, EveryMessageComesOutOnce) {
  const Mode mode = GetParam();
  // Frozen polls make senders wait for them: fewer messages keep the run
  // short.
  const int total = mode == Mode::StopThenKill        ? message_total() / 2
                    : stopped_past_take_timeout(mode) ? message_total() / 10
                                                      : message_total();
  const bool busy_spool = mode == Mode::StopPastTakeTimeoutBusySpool;
  const auto seed = testing_support::test_seed();
  ASSERT_TRUE(seed.has_value()) << "KIV_TEST_SEED is not a number from 0 to 4294967295";
  if (busy_spool) {
    std::printf("[ stress ] %s: seed %u (KIV_TEST_SEED=%u draws the same choices)\n",
                mode_name(mode), *seed, *seed);
    std::fflush(stdout);
  }
  const fs::path reports = root() / "reports";
  fs::create_directories(reports);

  // Senders are forked before any thread exists (a child forked beside
  // running threads could inherit a lock held by one of them) and wait on a
  // pipe until every poll is up.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<std::unique_ptr<ForkedChild>> senders;
  for (int s = 0; s < SENDERS; ++s) {
    const int count = total / SENDERS + (s < total % SENDERS ? 1 : 0);
    senders.push_back(std::make_unique<ForkedChild>([&, s, count] {
      ::close(go[1]);
      char c;
      while (::read(go[0], &c, 1) < 0 && errno == EINTR) {
      }
      ::close(go[0]);
      return run_sender(s, count, reports / (sender_name(s) + ".txt"));
    }));
  }
  ::close(go[0]);

  std::atomic<bool> polls_done{false};
  std::atomic<bool> hooks_done{false};
  std::atomic<bool> holders_done{false};
  std::vector<std::unique_ptr<PollCycler>> cyclers;
  std::vector<std::unique_ptr<HookRunner>> hooks;
  std::vector<std::unique_ptr<SpoolHolder>> holders;
  std::vector<std::thread> threads;
  if (busy_spool) {
    for (int p = 0; p < PERCHES; ++p) {
      holders.push_back(std::make_unique<SpoolHolder>(p, seeded_rng(*seed, 1, p)));
    }
  }
  for (int p = 0; p < PERCHES; ++p) {
    // The older modes keep the fixed choices they always had.
    cyclers.push_back(std::make_unique<PollCycler>(
        p, mode,
        busy_spool ? seeded_rng(*seed, 0, p)
                   : std::mt19937(static_cast<unsigned>(p * 7919 + static_cast<int>(mode))),
        busy_spool ? holders[p].get() : nullptr));
  }
  for (int p = 0; p < HOOKED; ++p) hooks.push_back(std::make_unique<HookRunner>(p));
  // Joins every thread on every way out of the test: a spool holder lets
  // its lock go first.
  struct Joiner {
    std::vector<std::thread>& threads;
    std::vector<std::atomic<bool>*> flags;
    ~Joiner() {
      for (auto* flag : flags) *flag = true;
      for (auto& t : threads) {
        if (t.joinable()) t.join();
      }
    }
  } joiner{threads, {&holders_done, &polls_done, &hooks_done}};

  for (auto& c : cyclers) threads.emplace_back([&c, &polls_done] { c->run(polls_done); });
  for (int p = 0; p < PERCHES; ++p) {
    ASSERT_TRUE(testing_support::eventually([&] {
      return fs::exists(common::kivery::ready_file(perch_id(p)));
    })) << "no poll of "
        << perch_id(p) << " came up";
  }
  for (auto& h : hooks) threads.emplace_back([&h, &hooks_done] { h->run(hooks_done); });
  for (auto& h : holders) threads.emplace_back([&h, &holders_done] { h->run(holders_done); });

  ::close(go[1]);  // go
  for (int s = 0; s < SENDERS; ++s) {
    EXPECT_EQ(senders[s]->wait(), 0)
        << "sender " << s << " failed on some messages:\n"
        << testing_support::read_file(reports / (sender_name(s) + ".txt.err"));
  }
  holders_done = true;
  polls_done = true;
  hooks_done = true;
  for (auto& t : threads) t.join();

  // The last drain: one more poll per perch takes what is left in its spool
  // and ends after a quiet second.
  std::string final_out;
  for (int p = 0; p < PERCHES; ++p) {
    const auto r =
        testing_support::run_kiv({"poll", perch_id(p), "listen", "--pulse-interval", "1"});
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit.code, 0) << r.err;
    final_out += r.out;
    auto pending = common::spool::pending_count(perch_id(p), common::kivery::kivery_dir());
    ASSERT_TRUE(pending.ok());
    EXPECT_EQ(*pending, 0) << perch_id(p) << " still has undelivered rows";
  }

  std::map<std::string, Sent> sent;
  for (int s = 0; s < SENDERS; ++s) {
    const std::string text = testing_support::read_file(reports / (sender_name(s) + ".txt"));
    std::istringstream in(text);
    std::string id, road;
    int p;
    while (in >> id >> road >> p) sent[id] = Sent{road[0], p};
  }
  ASSERT_EQ(static_cast<int>(sent.size()), total);

  std::map<std::string, int> seen;
  // Where each message came out, to tell a duplicate's two readers apart.
  std::map<std::string, int> by_polls, by_hooks, by_last_drain;
  int cycles = 0, kills = 0;
  for (const auto& c : cyclers) {
    count_ids(c->output(), seen);
    count_ids(c->output(), by_polls);
    cycles += c->cycles();
    kills += c->kills();
    EXPECT_EQ(c->bad_ends(), "") << "polls that did not end as asked";
  }
  int hook_shown = 0, hook_blocks = 0, hook_locked = 0;
  std::map<std::string, int> shown_unmarked;
  for (const auto& h : hooks) {
    hook_locked += h->locked();
    std::map<std::string, int> by_hook;
    count_ids(h->output(), by_hook);
    for (const auto& [id, n] : by_hook) {
      seen[id] += n;
      by_hooks[id] += n;
      hook_shown += n;
    }
    count_ids(h->unmarked_output(), shown_unmarked);
    hook_blocks += h->shown_blocks();
    EXPECT_EQ(h->failures(), 0) << "hook-check failed";
  }
  count_ids(final_out, seen);
  count_ids(final_out, by_last_drain);

  std::map<int, std::map<std::string, bool>> rows;
  for (int p = 0; p < PERCHES; ++p) rows[p] = spool_rows(p);

  int lost = 0, duplicates = 0, unknown = 0, refused_printed = 0, unmarked_repeats = 0;
  std::map<char, int> roads, lost_by_road;
  // Losses are listed before duplicates, which are far more common.
  std::vector<std::string> examples, duplicate_examples;
  for (const auto& [id, s] : sent) {
    ++roads[s.road];
    const auto it = seen.find(id);
    const int n = it == seen.end() ? 0 : it->second;
    if (s.road == 'B') {
      // Not sent: the sender said it failed. It must not come out either.
      refused_printed += n;
      continue;
    }
    // A showing the hook said it could not mark may come out once more.
    const int excused = n > 1 ? std::min(n - 1, shown_unmarked[id]) : 0;
    unmarked_repeats += excused;
    if (n - excused > 1) {
      duplicates += n - excused - 1;
      if (duplicate_examples.size() < 5) {
        duplicate_examples.push_back(
            id + " x" + std::to_string(n) + ", road " + s.road + " to perch " +
            std::to_string(s.perch) + ": polls " + std::to_string(by_polls[id]) + ", hooks " +
            std::to_string(by_hooks[id]) + ", last drain " + std::to_string(by_last_drain[id]));
      }
    }
    if (n > 0) continue;
    ++lost;
    ++lost_by_road[s.road];
    const auto& perch_rows = rows[s.perch];
    const auto row = perch_rows.find(id);
    const std::string where = row == perch_rows.end() ? "no spool row"
                              : row->second           ? "spool row marked delivered"
                                                      : "spool row undelivered";
    if (examples.size() < 10) examples.push_back(id + " lost, road " + s.road + ", " + where);
  }
  for (const auto& [id, n] : seen) {
    if (sent.count(id) == 0) unknown += n;
  }

  std::printf(
      "[ stress ] %s: %d messages (listener %d, spool %d, deferred %d, kiv send %d) to %d "
      "perches by %d senders; %d poll restarts, %d kills; hook-check showed %d in %d blocks\n"
      "[ stress ] %s: lost %d (listener %d, spool %d, deferred %d, kiv send %d), "
      "duplicates %d; refused for a spool locked past the busy timeout: %d sends, %d hook-checks; "
      "shown again after a hook-check could not mark them: %d\n",
      mode_name(mode), total, roads['L'], roads['S'], roads['D'], roads['K'], PERCHES, SENDERS,
      cycles, kills, hook_shown, hook_blocks, mode_name(mode), lost, lost_by_road['L'],
      lost_by_road['S'], lost_by_road['D'], lost_by_road['K'], duplicates, roads['B'], hook_locked,
      unmarked_repeats);
  examples.insert(examples.end(), duplicate_examples.begin(), duplicate_examples.end());
  if (busy_spool) {
    int bursts = 0, asked = 0, past_busy = 0, missed = 0, held_resumes = 0;
    long long held_ms = 0;
    std::string last_miss = "none";
    for (const auto& h : holders) {
      bursts += h->bursts();
      asked += h->asked_bursts();
      past_busy += h->past_busy();
      missed += h->missed();
      held_ms += h->held_ms();
      if (h->missed() > 0) last_miss = h->last_miss();
    }
    for (const auto& c : cyclers) held_resumes += c->held_resumes();
    std::printf(
        "[ stress ] %s: spools held %d times (%d of them asked for by a resuming poll's "
        "cycler) for %lld ms in all, %d of them past the busy timeout; %d bursts could not take "
        "the lock (the last: %s); %d polls resumed into a held spool; seed %u\n",
        mode_name(mode), bursts, asked, held_ms, past_busy, missed, last_miss.c_str(), held_resumes,
        *seed);
  }
  for (const auto& e : examples) std::printf("[ stress ]   %s\n", e.c_str());
  std::fflush(stdout);

  EXPECT_EQ(roads['F'], 0);
  EXPECT_EQ(refused_printed, 0) << "a send that failed came out all the same";
  EXPECT_EQ(unknown, 0) << "ids printed that nobody sent";
  EXPECT_GT(hook_shown, 0) << "hook-check never showed a message: the run did not test it";
  EXPECT_EQ(lost, 0);
  if (nothing_killed(mode)) {
    EXPECT_EQ(kills, 0);
    EXPECT_EQ(duplicates, 0);
  } else {
    // Only a kill between printing a line and recording it shows a message
    // twice.
    EXPECT_GT(kills, 0);
    EXPECT_LE(duplicates, kills);
  }
}

INSTANTIATE_TEST_SUITE_P(Ends, MessagingStressTest,
                         ::testing::Values(Mode::Term, Mode::Kill, Mode::StopThenKill,
                                           Mode::StopPastTakeTimeout,
                                           Mode::StopPastTakeTimeoutBusySpool),
                         [](const ::testing::TestParamInfo<Mode>& info) {
                           switch (info.param) {
                             case Mode::Term:
                               return std::string("Sigterm");
                             case Mode::Kill:
                               return std::string("Sigkill");
                             case Mode::StopThenKill:
                               return std::string("SigstopThenSigkill");
                             case Mode::StopPastTakeTimeout:
                               return std::string("SigstopPastTheTakeTimeoutNoKill");
                             case Mode::StopPastTakeTimeoutBusySpool:
                               return std::string("SigstopPastTheTakeTimeoutBusySpoolNoKill");
                           }
                           return std::string("Unknown");
                         });

}  // namespace
