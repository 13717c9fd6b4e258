// Stands in for the previous release of kiv (commit d28f1f4), which sessions
// started before an upgrade keep running beside today's senders and hooks.
// Building that release takes minutes; this program does, for one perch,
// what its poll (stream mode) and its PreToolUse hook do to the files and
// connections they share with today's build. Its command lines are that
// release's own, so a test may run a real build of it in its place:
//
//   previous_release poll ID     registers ID's listener, writes the record
//                                (session from KIV_SESSION_ID) and `ready`,
//                                then prints one delivery after another until
//                                SIGTERM, SIGINT or SIGHUP, and ends armed
//   previous_release hook-check  the PreToolUse hook: finds the session's
//                                perch from the hook input on standard input
//                                and shows its undelivered rows once
//
// What must match that release exactly is written out here, word for word:
// the spool's statements and schema (version 2: no held_until), its overflow
// files (form "kiv-spool-row 1" only: other forms are left where they are),
// the registry row, and the listener's answer: a frame is read but its last
// byte; the poll prints it, then takes it (reads that byte and closes); a
// frame whose sender has already cut the connection is passed over unprinted;
// a take that finds the cut after printing marks the copy the sender stored
// (`mark_copy_delivered`, which knows only unclaimed rows). Spool rows are
// claimed for this process, printed, and marked one by one.
//
// Left out, as no test of an upgrade needs them: the poll lock and take-over,
// alarms, file drops, --once and the pulse, the handoff, the peer's owner
// check (every test peer is the same user), and the purges of expired and
// hour-old rows. The EVENT lines and the hook's block come from today's
// formatting code, which prints them as that release did.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/home/file_read.h"
#include "common/home/kivery.h"
#include "common/home/perch.h"
#include "common/home/types.h"
#include "common/messaging/hook_output.h"
#include "common/messaging/registry.h"
#include "common/platform/process.h"
#include "common/session/session_perch.h"
#include "common/text/time.h"
#include "common/text/utf8.h"
#include "kiv/event_envelope.h"
#include "kiv/hook_input.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// ---- the release's constants and statements, as it had them ----------------

constexpr std::int64_t kSchemaVersion = 2;
constexpr int kBusyTimeoutMs = 5000;
constexpr int kClaimLockWaitMs = 100;
constexpr std::size_t kClaimBatch = 64;
constexpr int kAcceptCapMs = 500;
constexpr std::chrono::milliseconds kFrameReadLimit{2000};
constexpr std::uint32_t kMaxFrameLen = 16 * 1024 * 1024;
constexpr const char* kReplyToPrefix = "__REPLY_TO__:";
constexpr const char* kMarker = ".has-messages";
constexpr const char* kOverflowDir = "spool.overflow";
constexpr std::string_view kOverflowMagic = "kiv-spool-row 1 ";
constexpr std::string_view kOverflowSuffix = ".row";

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS messages (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    from_id TEXT NOT NULL,\n"
    "    body TEXT NOT NULL,\n"
    "    created_at INTEGER NOT NULL,\n"
    "    ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
    "    delivered INTEGER NOT NULL DEFAULT 0,\n"
    "    deferred INTEGER NOT NULL DEFAULT 0,\n"
    "    claimed_by INTEGER NOT NULL DEFAULT 0,\n"
    "    claim_started INTEGER NOT NULL DEFAULT 0,\n"
    "    announced INTEGER NOT NULL DEFAULT 0,\n"
    "    overflow_name TEXT\n"
    ")";
constexpr const char* kLateColumns[] = {
    "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE messages ADD COLUMN claimed_by INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE messages ADD COLUMN claim_started INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE messages ADD COLUMN announced INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE messages ADD COLUMN overflow_name TEXT",
};
constexpr const char* kIndexes[] = {
    "CREATE INDEX IF NOT EXISTS messages_pending ON messages(id) WHERE delivered = 0",
    "CREATE INDEX IF NOT EXISTS messages_expiring ON messages(created_at) WHERE ttl_seconds > 0",
    "CREATE UNIQUE INDEX IF NOT EXISTS messages_overflow ON messages(overflow_name) "
    "WHERE overflow_name IS NOT NULL",
};
constexpr const char* kMark = "UPDATE messages SET delivered = 1 WHERE id = ?1";
constexpr const char* kMarkClaimed =
    "UPDATE messages SET delivered = 1, claimed_by = 0, claim_started = 0 "
    "WHERE id = ?1 AND delivered = 0";
constexpr const char* kClaim =
    "UPDATE messages SET claimed_by = ?2, claim_started = ?3 WHERE id = ?1";
constexpr const char* kRelease =
    "UPDATE messages SET claimed_by = 0, claim_started = 0 "
    "WHERE id = ?1 AND delivered = 0 AND claimed_by = ?2 AND claim_started = ?3";
constexpr const char* kClaimants =
    "SELECT DISTINCT claimed_by, claim_started FROM messages INDEXED BY messages_pending "
    "WHERE delivered = 0 AND claimed_by != 0";
constexpr const char* kReleaseClaimant =
    "UPDATE messages SET claimed_by = 0, claim_started = 0 "
    "WHERE delivered = 0 AND claimed_by = ?1 AND claim_started = ?2";
constexpr const char* kSelectClaimable =
    "SELECT id, from_id, body FROM messages INDEXED BY messages_pending "
    "WHERE delivered = 0 AND claimed_by = 0 ORDER BY id ASC LIMIT ?1";
constexpr const char* kPeekForHook =
    "SELECT id, from_id, body, created_at FROM messages INDEXED BY messages_pending "
    "WHERE delivered = 0 AND claimed_by = 0 AND announced = 0 ORDER BY id ASC";
constexpr const char* kHookLook =
    "SELECT claimed_by, claim_started, announced FROM messages INDEXED BY messages_pending "
    "WHERE delivered = 0";
constexpr const char* kAnyUndelivered =
    "SELECT 1 FROM messages INDEXED BY messages_pending WHERE delivered = 0 LIMIT 1";
constexpr const char* kAnnounce = "UPDATE messages SET announced = 1 WHERE id = ?1";
constexpr const char* kInsertOverflow =
    "INSERT OR IGNORE INTO messages "
    "(from_id, body, created_at, ttl_seconds, deferred, overflow_name) "
    "VALUES (?1, ?2, ?3, 0, ?4, ?5)";
constexpr const char* kFindCopy =
    "SELECT id FROM messages INDEXED BY messages_pending "
    "WHERE delivered = 0 AND claimed_by = 0 AND from_id = ?1 AND body = ?2 "
    "ORDER BY id DESC LIMIT 1";
constexpr const char* kCount =
    "SELECT COUNT(*) FROM messages INDEXED BY messages_pending WHERE delivered = 0 AND "
    "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";
constexpr const char* kCreateAgents =
    "CREATE TABLE IF NOT EXISTS agents (\n"
    "            id TEXT PRIMARY KEY,\n"
    "            address TEXT NOT NULL,\n"
    "            pid INTEGER NOT NULL,\n"
    "            started TEXT NOT NULL\n"
    "        )";
constexpr const char* kRegister =
    "INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)";
constexpr const char* kUnregisterOwned = "DELETE FROM agents WHERE id = ?1 AND pid = ?2";

volatile std::sig_atomic_t g_stop = 0;

void on_stop(int) { g_stop = 1; }

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---- SQLite, opened as that release opened it ---------------------------------

class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) { ok_ = sqlite3_prepare_v2(db, sql, -1, &s_, nullptr) == 0; }
  ~Stmt() { sqlite3_finalize(s_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Stmt& bind(int i, std::int64_t v) {
    ok_ = ok_ && sqlite3_bind_int64(s_, i, v) == SQLITE_OK;
    return *this;
  }
  Stmt& bind(int i, std::string_view v) {
    ok_ = ok_ && sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT) ==
                     SQLITE_OK;
    return *this;
  }
  /// True for a row; false at the end or on an error (then !ok()).
  bool row() {
    if (!ok_) return false;
    const int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return true;
    ok_ = rc == SQLITE_DONE;
    return false;
  }
  /// Runs a statement that answers no row.
  bool run() {
    (void)row();
    sqlite3_reset(s_);
    return ok_;
  }
  void reset() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  bool ok() const { return ok_; }
  std::int64_t integer(int col) const { return sqlite3_column_int64(s_, col); }
  std::string text(int col) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s_, col))) : "";
  }

 private:
  sqlite3_stmt* s_ = nullptr;
  bool ok_ = false;
};

class Db {
 public:
  explicit Db(const fs::path& path) {
    // The release made the file private through a descriptor of its own
    // first. Closing it drops every lock this process holds on the file,
    // those of its other open connections included, so another process
    // may take itself for the file's last user: kept, as that is how the
    // release shares the file.
    if (const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        fd >= 0) {
      ::close(fd);
    }
    if (sqlite3_open_v2(
            path.c_str(), &db_,
            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
            nullptr) != SQLITE_OK) {
      sqlite3_close_v2(db_);
      db_ = nullptr;
      return;
    }
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    int persist = 1;
    sqlite3_file_control(db_, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  }
  ~Db() { sqlite3_close_v2(db_); }
  Db(Db&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Db& operator=(Db&&) = delete;
  Db(const Db&) = delete;

  bool ok() const { return db_ != nullptr; }
  bool exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == 0; }
  void busy(int ms) { sqlite3_busy_timeout(db_, ms); }
  std::int64_t user_version() {
    Stmt s(db_, "PRAGMA user_version");
    return s.row() ? s.integer(0) : -1;
  }
  sqlite3* raw() const { return db_; }

  // As that release's checkpoint: a passive copy, and when it copied the
  // whole log, a truncate that waits for nobody.
  void checkpoint() {
    exec("PRAGMA journal_size_limit = 65536");
    int frames = 0;
    int copied = 0;
    const int rc =
        sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &frames, &copied);
    if (rc != SQLITE_OK || frames <= 0 || copied != frames) return;
    busy(0);
    sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    busy(kBusyTimeoutMs);
  }

 private:
  sqlite3* db_ = nullptr;
};

// A write transaction that rolls back unless committed.
class Tx {
 public:
  explicit Tx(Db& db) : db_(db) { open_ = db_.exec("BEGIN IMMEDIATE"); }
  ~Tx() {
    if (open_) db_.exec("ROLLBACK");
  }
  bool begun() const { return open_; }
  bool commit() {
    if (!open_ || !db_.exec("COMMIT")) return false;
    open_ = false;
    return true;
  }

 private:
  Db& db_;
  bool open_ = false;
};

// ---- the spool ----------------------------------------------------------------

struct Claimant {
  std::int64_t pid = 0;
  std::int64_t started = 0;
};

Claimant this_process() {
  const std::uint32_t pid = common::process::current_pid();
  const auto started = common::process::start_time_of(pid);
  return {pid, started ? static_cast<std::int64_t>(*started) : 0};
}

bool claimant_alive(const Claimant& c) {
  if (c.pid <= 0 || c.pid > UINT32_MAX) return false;
  const auto pid = static_cast<std::uint32_t>(c.pid);
  if (!common::process::is_alive(pid)) return false;
  const auto started = common::process::start_time_of(pid);
  return !started || c.started == 0 || static_cast<std::int64_t>(*started) == c.started;
}

std::string delivery_text(std::string_view from, std::string_view body) {
  if (from.empty()) return std::string(body);
  return std::string(kReplyToPrefix).append(from).append("\n").append(body);
}

class Spool {
 public:
  Spool(const std::string& id, const fs::path& kdir) : dir_(kdir / id) {}

  std::optional<Db> open() const {
    std::error_code ec;
    fs::create_directories(dir_, ec);
    Db db(dir_ / "spool.db");
    if (!db.ok()) return std::nullopt;
    if (db.user_version() < kSchemaVersion && !upgrade(db)) return std::nullopt;
    return db;
  }

  bool has_marker() const {
    std::error_code ec;
    return fs::exists(fs::symlink_status(dir_ / kMarker, ec));
  }

  // The files waiting in the overflow folder, oldest name first, whatever
  // their form.
  std::vector<fs::path> overflow_files() const {
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::directory_iterator it(dir_ / kOverflowDir, ec), end; !ec && it != end;
         it.increment(ec)) {
      if (it->path().filename().native().ends_with(kOverflowSuffix)) files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    return files;
  }

  // Inside a write transaction: moves the rows of the files of form 1 into
  // the table and answers those files, to be removed after the commit.
  // Files of any other form are left alone.
  std::optional<std::vector<fs::path>> absorb(Db& db) const {
    std::vector<fs::path> taken;
    Stmt insert(db.raw(), kInsertOverflow);
    for (const fs::path& file : overflow_files()) {
      auto text = common::file_read::read_file(file);
      if (!text) continue;
      std::string_view rest = *text;
      if (!rest.starts_with(kOverflowMagic)) continue;
      rest.remove_prefix(kOverflowMagic.size());
      const auto eol = rest.find('\n');
      if (eol == std::string_view::npos) continue;
      std::int64_t created = 0;
      int deferred = 0;
      std::size_t from_len = 0;
      char extra = 0;
      const std::string header(rest.substr(0, eol));
      if (std::sscanf(header.c_str(), "%" SCNd64 " %d %zu%c", &created, &deferred, &from_len,
                      &extra) != 3 ||
          (deferred != 0 && deferred != 1)) {
        continue;
      }
      rest.remove_prefix(eol + 1);
      if (from_len > rest.size()) continue;
      insert.reset();
      insert.bind(1, rest.substr(0, from_len))
          .bind(2, rest.substr(from_len))
          .bind(3, created)
          .bind(4, std::int64_t{deferred})
          .bind(5, std::string_view(file.filename().native()));
      if (!insert.run()) return std::nullopt;
      taken.push_back(file);
    }
    return taken;
  }

  static void remove_files(const std::vector<fs::path>& files) {
    std::error_code ec;
    for (const auto& f : files) fs::remove(f, ec);
  }

  // The housekeeping at the start of every drain, inside its transaction:
  // claims of dead processes go back to everyone, overflow rows come in.
  std::optional<std::vector<fs::path>> tidy(Db& db) const {
    std::vector<Claimant> dead;
    {
      Stmt s(db.raw(), kClaimants);
      while (s.row()) {
        const Claimant c{s.integer(0), s.integer(1)};
        if (!claimant_alive(c)) dead.push_back(c);
      }
      if (!s.ok()) return std::nullopt;
    }
    for (const Claimant& c : dead) {
      Stmt s(db.raw(), kReleaseClaimant);
      if (!s.bind(1, c.pid).bind(2, c.started).run()) return std::nullopt;
    }
    return absorb(db);
  }

  void touch_marker() const {
    if (FILE* f = std::fopen((dir_ / kMarker).c_str(), "w")) std::fclose(f);
  }

  void settle_marker(Db& db) const {
    std::error_code ec;
    fs::remove(dir_ / kMarker, ec);
    bool waiting = !overflow_files().empty();
    if (!waiting) {
      Stmt s(db.raw(), kAnyUndelivered);
      waiting = s.row() || !s.ok();
    }
    if (waiting) touch_marker();
  }

  // pending_count: undelivered rows (overflow rows of form 1 taken in first,
  // if the lock comes at once) plus the files still waiting.
  std::int64_t pending_count() const {
    auto db = open();
    if (!db) return 0;
    if (!overflow_files().empty()) {
      db->busy(kClaimLockWaitMs);
      Tx tx(*db);
      db->busy(kBusyTimeoutMs);
      if (tx.begun()) {
        auto taken = absorb(*db);
        if (taken && tx.commit()) remove_files(*taken);
      }
    }
    Stmt s(db->raw(), kCount);
    s.bind(1, unix_now());
    const std::int64_t rows = s.row() ? s.integer(0) : 0;
    return rows + static_cast<std::int64_t>(overflow_files().size());
  }

  // mark_copy_delivered: the newest undelivered, unclaimed row from `from`
  // with `body`.
  void mark_copy_delivered(std::string_view from, std::string_view body) const {
    auto db = open();
    if (!db) return;
    Tx tx(*db);
    if (!tx.begun()) return;
    std::optional<std::int64_t> row;
    {
      Stmt find(db->raw(), kFindCopy);
      if (find.bind(1, from).bind(2, body).row()) row = find.integer(0);
    }
    if (!row) return;
    Stmt mark(db->raw(), kMark);
    if (!mark.bind(1, *row).run() || !tx.commit()) return;
    settle_marker(*db);
  }

 private:
  static bool upgrade(Db& db) {
    if (!db.exec("PRAGMA journal_mode=WAL")) return false;
    Tx tx(db);
    if (!tx.begun()) return false;
    if (db.user_version() >= kSchemaVersion) return tx.commit();
    if (!db.exec(kCreateTable)) return false;
    for (const char* column : kLateColumns) (void)db.exec(column);
    for (const char* index : kIndexes) {
      if (!db.exec(index)) return false;
    }
    if (!db.exec(("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str())) return false;
    return tx.commit();
  }

  fs::path dir_;
};

// ---- the listener ---------------------------------------------------------------

int read_now(int fd, char* buf, std::size_t max, bool peek = false) {
  for (;;) {
    const ssize_t r = ::recv(fd, buf, max, MSG_DONTWAIT | (peek ? MSG_PEEK : 0));
    if (r > 0) return static_cast<int>(r);
    if (r == 0) return -1;  // the end of the stream before the frame's
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  }
}

// A reset leaves the socket closed both ways with an error pending; an
// orderly close by the peer only ends its direction.
bool is_reset(int fd) {
  if (fd < 0) return true;
  pollfd p{fd, 0, 0};
  if (::poll(&p, 1, 0) < 0) return false;
  return (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
}

void abort_fd(int& fd) {
  if (fd < 0) return;
  linger no_linger{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &no_linger, sizeof no_linger);
  ::close(fd);
  fd = -1;
}

// One whole frame whose last byte is still unread.
struct Frame {
  std::string payload;
  int fd = -1;

  Frame(std::string p, int f) : payload(std::move(p)), fd(f) {}
  Frame(Frame&& o) noexcept : payload(std::move(o.payload)), fd(std::exchange(o.fd, -1)) {}
  Frame& operator=(Frame&&) = delete;
  ~Frame() { abort_fd(fd); }

  bool sender_waits() const { return fd >= 0 && !is_reset(fd); }

  // Reads the last byte and closes in order: true when the sender still
  // waited for it.
  bool take() {
    if (!sender_waits()) {
      ::close(std::exchange(fd, -1));
      return false;
    }
    char last;
    const int got = read_now(fd, &last, 1);
    char rest[256];
    for (int i = 0; i < 16; ++i) {
      if (read_now(fd, rest, sizeof rest) <= 0) break;
    }
    const bool taken = got == 1 && !is_reset(fd);
    ::close(std::exchange(fd, -1));
    return taken;
  }
};

// The perch's listener, reading one connection at a time (the release read
// them side by side; a sender sees no difference unless a peer stalls).
class Listener {
 public:
  Listener(std::string id, fs::path kdir) : id_(std::move(id)), kdir_(std::move(kdir)) {}
  ~Listener() { end(); }

  bool bind_and_register() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 128) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len)) {
      return false;
    }
    const std::string address = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    auto db = open_registry();
    if (!db) return false;
    Stmt s(db->raw(), kRegister);
    const bool ok = s.bind(1, id_)
                        .bind(2, address)
                        .bind(3, std::int64_t{common::process::current_pid()})
                        .bind(4, common::time::format_timestamp())
                        .run();
    common::registry::note_registry_change(kdir_);
    return ok;
  }

  // Waits at most the accept cap for a connection and reads its frame but
  // the last byte, within the frame's read limit; nothing when none came
  // whole (a connection that failed is reset).
  std::optional<Frame> recv() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, kAcceptCapMs) <= 0) return std::nullopt;
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return std::nullopt;
    const auto deadline = Clock::now() + kFrameReadLimit;
    std::string bytes;
    std::uint64_t total = 0;  // 4 + the payload's length, once known
    char buf[65536];
    for (;;) {
      int got = 0;
      if (total == 0 && bytes.size() == 3) {
        // The fourth byte is only looked at until the length says whether
        // it is the frame's last.
        char fourth;
        got = read_now(fd, &fourth, 1, true);
        if (got == 1) {
          const auto b = [](char c) { return std::uint32_t{static_cast<unsigned char>(c)}; };
          const std::uint32_t length =
              (b(bytes[0]) << 24) | (b(bytes[1]) << 16) | (b(bytes[2]) << 8) | b(fourth);
          if (length > kMaxFrameLen) break;
          total = 4 + std::uint64_t{length};
          continue;
        }
      } else if (const std::uint64_t limit = total == 0 ? 3 : total - 1; bytes.size() < limit) {
        got = read_now(fd, buf, std::min<std::uint64_t>(sizeof buf, limit - bytes.size()));
        if (got > 0) {
          bytes.append(buf, static_cast<std::size_t>(got));
          continue;
        }
      } else {
        char last;
        got = read_now(fd, &last, 1, true);
        if (got == 1) {
          bytes.push_back(last);
          if (!common::utf8::is_valid(std::string_view(bytes).substr(4))) break;
          return Frame(bytes.substr(4), fd);
        }
      }
      if (got < 0) break;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) break;
      pollfd in{fd, POLLIN, 0};
      ::poll(&in, 1, static_cast<int>(left.count()));
    }
    abort_fd(fd);
    return std::nullopt;
  }

  // The armed end: the row (only while it is ours) is deleted, connections
  // still queued are reset by the close, and the record's pid turns "BUSY".
  void end() {
    if (fd_ < 0) return;
    if (auto db = open_registry()) {
      Stmt s(db->raw(), kUnregisterOwned);
      (void)s.bind(1, id_).bind(2, std::int64_t{common::process::current_pid()}).run();
      common::registry::note_registry_change(kdir_);
    }
    ::close(std::exchange(fd_, -1));
    if (auto info = common::kivery::read_info(id_);
        info && info->pid.as_number() == common::process::current_pid()) {
      info->pid = common::types::PidValue::text("BUSY");
      (void)common::kivery::write_info(id_, *info);
    }
  }

 private:
  std::optional<Db> open_registry() const {
    Db db(kdir_ / ".registry");
    if (!db.ok()) return std::nullopt;
    if (db.user_version() < 1) {
      db.exec("PRAGMA journal_mode=WAL");
      Tx tx(db);
      if (!tx.begun()) return std::nullopt;
      if (db.user_version() < 1 &&
          (!db.exec(kCreateAgents) || !db.exec("PRAGMA user_version = 1"))) {
        return std::nullopt;
      }
      if (!tx.commit()) return std::nullopt;
    }
    return db;
  }

  std::string id_;
  fs::path kdir_;
  int fd_ = -1;
};

// ---- the poll ---------------------------------------------------------------------

// Writes the lines of one delivery to standard output, waiting for a slow
// reader; false when standard output is gone.
bool print_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text.append(line).push_back('\n');
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

class Poller {
 public:
  Poller(const std::string& id, const fs::path& kdir)
      : id_(id), spool_(id, kdir), listener_(id, kdir), keeper_(spool_.open()) {}

  bool start() {
    if (!listener_.bind_and_register()) return false;
    const char* session = std::getenv("KIV_SESSION_ID");
    const auto info = common::types::InfoJson::create(
        id_, "listen", common::process::current_pid(),
        session != nullptr && *session != '\0' ? session : common::kivery::generate_session_id(),
        common::types::PerchState::Listener, common::types::get_parent_pid(), std::nullopt);
    return common::kivery::write_info(id_, info).ok() && common::kivery::write_ready_file(id_).ok();
  }

  int run() {
    const fs::path ready = common::kivery::ready_file(id_);
    while (!g_stop) {
      std::error_code ec;
      if (!fs::exists(ready, ec)) return 0;
      if (auto status = take_from_spool()) return *status;
      if (auto frame = listener_.recv()) {
        if (auto status = deliver(*frame)) return *status;
      }
    }
    return 0;
  }

 private:
  std::optional<int> deliver(Frame& frame) {
    // A sender that gave up has stored the message itself.
    if (!frame.sender_waits()) return std::nullopt;
    if (!print_lines(kiv::poll::delivery_lines(frame.payload, true, id_))) return 1;
    if (!frame.take()) {
      const auto d = kiv::poll::split_delivery(frame.payload, true);
      spool_.mark_copy_delivered(d.from, d.body);
    }
    return std::nullopt;
  }

  std::optional<int> take_from_spool() {
    if (looked_once_ && !spool_.has_marker()) return std::nullopt;
    looked_once_ = true;
    if (spool_.pending_count() == 0) return std::nullopt;
    for (;;) {
      auto db = spool_.open();
      if (!db) return std::nullopt;
      db->exec("PRAGMA synchronous=NORMAL");
      db->busy(kClaimLockWaitMs);
      struct Row {
        std::int64_t id;
        std::string text;
      };
      std::vector<Row> rows;
      std::vector<fs::path> absorbed;
      const Claimant self = this_process();
      {
        Tx tx(*db);
        if (!tx.begun()) return std::nullopt;
        auto taken = spool_.tidy(*db);
        if (!taken) return std::nullopt;
        absorbed = std::move(*taken);
        Stmt sel(db->raw(), kSelectClaimable);
        sel.bind(1, static_cast<std::int64_t>(kClaimBatch));
        while (sel.row()) rows.push_back({sel.integer(0), delivery_text(sel.text(1), sel.text(2))});
        if (!sel.ok()) return std::nullopt;
        Stmt claim(db->raw(), kClaim);
        for (const Row& row : rows) {
          claim.reset();
          if (!claim.bind(1, row.id).bind(2, self.pid).bind(3, self.started).run()) {
            return std::nullopt;
          }
        }
        if (!tx.commit()) return std::nullopt;
      }
      Spool::remove_files(absorbed);
      db->busy(kBusyTimeoutMs);
      std::size_t marked = 0;
      std::optional<int> status;
      for (; marked < rows.size(); ++marked) {
        if (g_stop) break;
        if (!print_lines(kiv::poll::delivery_lines(rows[marked].text, false, id_))) {
          status = 1;
          break;
        }
        Stmt mark(db->raw(), kMarkClaimed);
        (void)mark.bind(1, rows[marked].id).run();
      }
      // What was not printed goes back to undelivered.
      for (std::size_t i = marked; i < rows.size(); ++i) {
        Stmt release(db->raw(), kRelease);
        (void)release.bind(1, rows[i].id).bind(2, self.pid).bind(3, self.started).run();
      }
      spool_.settle_marker(*db);
      if (marked > 0) db->checkpoint();
      if (status || g_stop) return status;
      if (rows.size() < kClaimBatch) return std::nullopt;
    }
  }

  std::string id_;
  Spool spool_;
  Listener listener_;
  // Held open for the poll's life, idle, as that release did.
  std::optional<Db> keeper_;
  bool looked_once_ = false;
};

int run_poll(const std::string& id, const fs::path& kdir) {
  struct sigaction stop {};
  stop.sa_handler = on_stop;  // no SA_RESTART: a wait ends at once
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &stop, nullptr);
  Poller poller(id, kdir);
  if (!poller.start()) {
    std::fprintf(stderr, "previous_release: cannot set up perch '%s'\n", id.c_str());
    return 1;
  }
  return poller.run();
}

// ---- the hook ---------------------------------------------------------------------

// show_pending: with the write lock held from the read to the mark, shows
// every row no live process claims and no hook announced; a row too long for
// the block is announced instead, and left for a poll.
int run_hook(const std::string& id, const fs::path& kdir) {
  const Spool spool(id, kdir);
  if (!spool.has_marker()) return 0;
  auto db = spool.open();
  if (!db) return 1;
  bool work = !spool.overflow_files().empty();
  {
    Stmt look(db->raw(), kHookLook);
    while (!work && look.row()) {
      const Claimant c{look.integer(0), look.integer(1)};
      work = (c.pid == 0 && look.integer(2) == 0) || (c.pid != 0 && !claimant_alive(c));
    }
  }
  if (!work) {
    spool.settle_marker(*db);
    return 0;
  }
  std::vector<fs::path> absorbed;
  std::size_t marked = 0;
  {
    Tx tx(*db);
    if (!tx.begun()) return 1;
    auto taken = spool.tidy(*db);
    if (!taken) return 1;
    absorbed = std::move(*taken);
    std::vector<std::int64_t> ids;
    std::vector<common::hook_output::MessagePair> pairs;
    Stmt peek(db->raw(), kPeekForHook);
    while (peek.row()) {
      ids.push_back(peek.integer(0));
      auto d = kiv::poll::split_delivery(delivery_text(peek.text(1), peek.text(2)), false);
      pairs.push_back({std::move(d.from), std::move(d.body)});
    }
    if (!pairs.empty()) {
      const auto block = common::hook_output::build_hook_block(pairs);
      std::string out = block.text;
      for (std::size_t i : block.too_long) {
        out += "\n[a message from " + pairs[i].from + " too long for this block waits for a poll]";
      }
      if (!print_lines({out})) return 1;
      for (std::size_t i : block.shown) {
        Stmt mark(db->raw(), kMark);
        if (!mark.bind(1, ids[i]).run()) return 1;
        ++marked;
      }
      for (std::size_t i : block.too_long) {
        Stmt announce(db->raw(), kAnnounce);
        if (!announce.bind(1, ids[i]).run()) return 1;
      }
    }
    if (!tx.commit()) return 1;
  }
  Spool::remove_files(absorbed);
  spool.settle_marker(*db);
  if (marked > 0) db->checkpoint();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  ::umask(077);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "poll" && argc == 3) return run_poll(argv[2], common::kivery::kivery_dir());
  if (mode == "hook-check" && argc == 2) {
    const auto input = kiv::hook_input::parse(kiv::hook_input::read_capped());
    const auto session = kiv::hook_input::session_id(input);
    const auto perch = session ? common::session_perch::find_perch_by_session(*session)
                               : std::optional<std::string>();
    return perch ? run_hook(*perch, common::kivery::kivery_dir()) : 0;
  }
  std::fprintf(stderr, "usage: previous_release poll ID | previous_release hook-check\n");
  return 2;
}
