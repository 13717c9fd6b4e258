/*
 * Keeps an SQLite table that maps an agent's id to its address and to the pid of the process that
 * registered it. Every operation opens the database anew through open_registry, which also sets up
 * the table, so the calls need no particular order. Writers hand back the error as a Status, while
 * the lookups turn every failure into nothing.
 */
#include "common/registry.h"

#include <limits>

#include "common/process.h"
#include "common/time.h"

namespace common::registry {

namespace fs = std::filesystem;

Result<sqlite::Database> open_registry(const fs::path& kivery_dir) {
  auto db = sqlite::Database::open(kivery_dir / ".registry");
  if (!db.ok()) return db;
  // Runs on every open, so the statement has to succeed when the table already exists.
  if (auto st = db->exec(CREATE_AGENTS_TABLE); !st.ok()) return Error{st.error()};
  return db;
}

Status register_address(std::string_view id, std::string_view address, const fs::path& kivery_dir) {
  auto db = open_registry(kivery_dir);
  if (!db.ok()) return Status::failure(db.error());
  auto stmt = db->prepare("INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)");
  if (!stmt.ok()) return Status::failure(stmt.error());
  const std::string started = common::time::format_timestamp();
  // All four binds run, in order, before the loop looks at the first result; the earliest failure
  // is returned. `started` is a named local so that its text outlives run().
  for (auto st : {stmt->bind(1, id), stmt->bind(2, address),
                  stmt->bind(3, static_cast<std::int64_t>(common::process::current_pid())),
                  stmt->bind(4, started)}) {
    if (!st.ok()) return st;
  }
  return stmt->run();
}

std::optional<Registration> lookup(std::string_view id, const fs::path& kivery_dir) {
  auto db = open_registry(kivery_dir);
  if (!db.ok()) return std::nullopt;
  auto stmt = db->prepare("SELECT address, pid FROM agents WHERE id = ?1");
  if (!stmt.ok() || !stmt->bind(1, id).ok()) return std::nullopt;
  auto row = stmt->step();
  if (!row.ok() || !*row) return std::nullopt;
  Registration reg{stmt->column_text(0), std::nullopt};
  if (stmt->column_is_integer(1)) {
    const std::int64_t pid = stmt->column_int64(1);
    // SQLite integers have 64 bits: 4294967296 would become pid 0 in the cast. A pid out of range
    // is left unset, and the address is still returned.
    if (pid >= 0 && pid <= std::numeric_limits<std::uint32_t>::max()) {
      reg.pid = static_cast<std::uint32_t>(pid);
    }
  }
  return reg;
}

std::optional<std::string> lookup_address(std::string_view id, const fs::path& kivery_dir) {
  auto reg = lookup(id, kivery_dir);
  if (!reg) return std::nullopt;
  return reg->address;
}

std::optional<std::uint32_t> lookup_pid(std::string_view id, const fs::path& kivery_dir) {
  auto reg = lookup(id, kivery_dir);
  // Nothing can thus mean no row, a failed lookup, or a row whose pid is unusable.
  if (!reg) return std::nullopt;
  return reg->pid;
}

Status unregister(std::string_view id, const fs::path& kivery_dir) {
  auto db = open_registry(kivery_dir);
  if (!db.ok()) return Status::failure(db.error());
  auto stmt = db->prepare("DELETE FROM agents WHERE id = ?1");
  if (!stmt.ok()) return Status::failure(stmt.error());
  if (auto st = stmt->bind(1, id); !st.ok()) return st;
  return stmt->run();
}

Status unregister_owned(std::string_view id, std::uint32_t pid, const fs::path& kivery_dir) {
  auto db = open_registry(kivery_dir);
  if (!db.ok()) return Status::failure(db.error());
  // Matching the pid too spares the row when another process has since registered the same id.
  auto stmt = db->prepare("DELETE FROM agents WHERE id = ?1 AND pid = ?2");
  if (!stmt.ok()) return Status::failure(stmt.error());
  if (auto st = stmt->bind(1, id); !st.ok()) return st;
  if (auto st = stmt->bind(2, static_cast<std::int64_t>(pid)); !st.ok()) return st;
  return stmt->run();
}

}  // namespace common::registry
