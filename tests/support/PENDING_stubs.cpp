// PENDING — TEMPORARY STAND-INS, DELETE AT MERGE.
//
// Minimal definitions of functions that other branches implement for real,
// so the listener can be built and tested before they land:
//   common::process::current_pid                     (real: src/common/process*.cpp)
//   common::types::parse_info_json, to_json_text      (real: src/common/types.cpp)
//   common::registry::register_address, lookup_address, lookup_pid,
//     unregister, unregister_owned                   (real: src/common/registry.cpp)
// Once those files are merged, this file duplicates their symbols and must go.
// Nothing here is meant to be complete or correct beyond what the socket,
// protocol and listener tests exercise.
#include <sqlite3.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/process.h"
#include "common/registry.h"
#include "common/types.h"

namespace common::process {

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace common::process

namespace common::types {

namespace {
// The position in this table is the numeric value of PerchState: parse_info_json casts the index
// to the enum, and to_json_text casts the enum back to an index. Moving an entry changes both
// directions, and the search loop's limit of 7 has to match the table's length.
const char* const STATE_TEXTS[] = {"listener", "capsule", "live",   "psyche",
                                   "spine",    "touch",   "working"};
}

// Bad input comes back as an Error, not an exception: parse() throws on malformed text, at() on a
// missing key and get() on a wrong type, and the catch below turns that into its message. The keys
// read through at() are required.
Result<InfoJson> parse_info_json(std::string_view text) {
  try {
    const auto j = nlohmann::json::parse(text);
    InfoJson info;
    info.kiv_id = j.at("kiv_id").get<std::string>();
    info.started = j.at("started").get<std::string>();
    info.mode = j.at("mode").get<std::string>();
    const auto& pid = j.at("pid");
    // The range is tested on the 64-bit value, before a cast could wrap it. So 4294967295 is
    // stored as a number, while 4294967296 and -1 fail here, are not strings either, and end in
    // the Error below.
    if (pid.is_number_unsigned() && pid.get<std::uint64_t>() <= 0xFFFFFFFFu) {
      info.pid = static_cast<std::uint32_t>(pid.get<std::uint64_t>());
    } else if (pid.is_string()) {
      info.pid = pid.get<std::string>();
    } else {
      return Error{"pid matched neither form of PidValue"};
    }
    info.session_id = j.at("session_id").get<std::string>();
    const auto state = j.at("state").get<std::string>();
    bool found = false;
    for (int i = 0; i < 7; ++i) {
      if (state == STATE_TEXTS[i]) {
        info.state = static_cast<PerchState>(i);
        found = true;
      }
    }
    if (!found) return Error{"unknown state"};
    // A null counts as absent here and for the three text keys below, so the optional stays unset.
    if (j.contains("parent_pid") && !j["parent_pid"].is_null()) {
      info.parent_pid = j["parent_pid"].get<std::uint32_t>();
    }
    for (const char* key : {"parent_id", "agent_id", "cwd"}) {
      if (!j.contains(key) || j[key].is_null()) continue;
      auto value = j[key].get<std::string>();
      if (std::string_view(key) == "parent_id") info.parent_id = value;
      if (std::string_view(key) == "agent_id") info.agent_id = value;
      if (std::string_view(key) == "cwd") info.cwd = value;
    }
    if (j.contains("project_history")) {
      info.project_history = j["project_history"].get<std::vector<std::string>>();
    }
    return info;
  } catch (const std::exception& e) {
    return Error{e.what()};
  }
}

// ordered_json keeps members in the order they are assigned, so the lines below fix the order in
// the text. Unset optionals and an empty history are left out rather than written as null or [].
std::string to_json_text(const InfoJson& info) {
  nlohmann::ordered_json j;
  j["kiv_id"] = info.kiv_id;
  j["started"] = info.started;
  j["mode"] = info.mode;
  if (const auto* n = std::get_if<std::uint32_t>(&info.pid)) {
    j["pid"] = *n;
  } else {
    j["pid"] = std::get<std::string>(info.pid);
  }
  j["session_id"] = info.session_id;
  j["state"] = STATE_TEXTS[static_cast<int>(info.state)];
  if (info.parent_pid) j["parent_pid"] = *info.parent_pid;
  if (info.parent_id) j["parent_id"] = *info.parent_id;
  if (info.agent_id) j["agent_id"] = *info.agent_id;
  if (info.cwd) j["cwd"] = *info.cwd;
  if (!info.project_history.empty()) j["project_history"] = info.project_history;
  // Indent -1 puts everything on one line. With replace, bytes that are not valid UTF-8 become
  // U+FFFD, where the default handler would make dump() throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace common::types

namespace common::registry {

namespace {

/// One connection with the table in place; closes on scope exit.
struct Db {
  sqlite3* db = nullptr;
  std::string error;
  // A failure is kept in error instead of thrown, so callers check ok() before they use db. The
  // destructor closes the handle in that case too, since sqlite3_open can leave one behind even
  // when it fails.
  explicit Db(const std::filesystem::path& kivery_dir) {
    if (sqlite3_open((kivery_dir / ".registry").c_str(), &db) != SQLITE_OK) {
      error = db ? sqlite3_errmsg(db) : "out of memory";
      return;
    }
    sqlite3_busy_timeout(db, 5000);
    char* err = nullptr;
    // The || stops at the first failure, so err holds at most one message, which has to be given
    // back with sqlite3_free once copied.
    if (sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, &err) != SQLITE_OK ||
        sqlite3_exec(db, CREATE_AGENTS_TABLE, nullptr, nullptr, &err) != SQLITE_OK) {
      error = err ? err : "sqlite error";
      sqlite3_free(err);
    }
  }
  ~Db() { sqlite3_close(db); }
  bool ok() const { return error.empty(); }
};

// Runs one statement that yields no rows, on a connection of its own. id fills ?1 and a non-empty
// text fills ?2; number takes the next place, which is ?3 after an address in register_address and
// ?2 in unregister_owned, which passes no text.
Status run(const std::filesystem::path& kivery_dir, const char* sql, std::string_view id,
           std::string_view text, std::int64_t number, bool with_number) {
  Db d(kivery_dir);
  if (!d.ok()) return Status::failure(d.error);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(d.db, sql, -1, &st, nullptr) != SQLITE_OK) {
    return Status::failure(sqlite3_errmsg(d.db));
  }
  // The length is passed because a string_view need not end in a NUL; SQLITE_TRANSIENT makes
  // SQLite take its own copy of the bytes.
  sqlite3_bind_text(st, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
  if (!text.empty()) {
    sqlite3_bind_text(st, 2, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  }
  if (with_number) sqlite3_bind_int64(st, text.empty() ? 2 : 3, number);
  const int rc = sqlite3_step(st);
  sqlite3_finalize(st);
  // A DELETE that matches no row also ends in SQLITE_DONE, so removing an id that is not there
  // counts as success.
  if (rc != SQLITE_DONE) return Status::failure(sqlite3_errmsg(d.db));
  return Status::success();
}

}  // namespace

Status register_address(std::string_view id, std::string_view address,
                        const std::filesystem::path& kivery_dir) {
  return run(kivery_dir,
             "INSERT OR REPLACE INTO agents (id, address, pid, started) "
             "VALUES (?1, ?2, ?3, 'PENDING-stub')",
             id, address, ::getpid(), true);
}

// An empty result stands for several cases alike: the database did not open, the query failed, no
// row has this id, or the address is not text.
std::optional<std::string> lookup_address(std::string_view id,
                                          const std::filesystem::path& kivery_dir) {
  Db d(kivery_dir);
  if (!d.ok()) return std::nullopt;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(d.db, "SELECT address FROM agents WHERE id = ?1", -1, &st, nullptr) !=
      SQLITE_OK) {
    return std::nullopt;
  }
  sqlite3_bind_text(st, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
  std::optional<std::string> out;
  if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_type(st, 0) == SQLITE_TEXT) {
    // Copied before the finalize below, which ends the life of the column's buffer.
    out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  }
  sqlite3_finalize(st);
  return out;
}

std::optional<std::uint32_t> lookup_pid(std::string_view id,
                                        const std::filesystem::path& kivery_dir) {
  Db d(kivery_dir);
  if (!d.ok()) return std::nullopt;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(d.db, "SELECT pid FROM agents WHERE id = ?1", -1, &st, nullptr) !=
      SQLITE_OK) {
    return std::nullopt;
  }
  sqlite3_bind_text(st, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
  std::optional<std::uint32_t> out;
  if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_type(st, 0) == SQLITE_INTEGER) {
    const auto v = sqlite3_column_int64(st, 0);
    // SQLite integers are 64-bit and signed; a value outside 0 to 4294967295 is reported as no pid
    // instead of being cut down to 32 bits.
    if (v >= 0 && v <= 0xFFFFFFFFLL) out = static_cast<std::uint32_t>(v);
  }
  sqlite3_finalize(st);
  return out;
}

Status unregister(std::string_view id, const std::filesystem::path& kivery_dir) {
  return run(kivery_dir, "DELETE FROM agents WHERE id = ?1", id, {}, 0, false);
}

// The pid in the WHERE clause keeps a row that another process has since registered under the same
// id. Nothing is deleted then, and the result is still success.
Status unregister_owned(std::string_view id, std::uint32_t pid,
                        const std::filesystem::path& kivery_dir) {
  return run(kivery_dir, "DELETE FROM agents WHERE id = ?1 AND pid = ?2", id, {}, pid, true);
}

}  // namespace common::registry
