// The store-and-forward inbox of every perch: "spool.db" in the perch
// directory, one table `messages`. A message that could not be handed to the
// perch's listener waits there undelivered until a drain takes it; delivered
// rows are marked, never deleted (only rows with a positive time to live
// expire, and the system writes none).
//
// Many processes use one spool at once (the perch's poll, senders, alarm
// firings, hook handlers, the psyche wrapper). Each operation opens its own
// connection (WAL journal, 5000 ms busy timeout) and closes it before it
// returns. Drains claim their rows inside one write transaction
// (BEGIN IMMEDIATE ... COMMIT): two overlapping drains never hand out the
// same row, and a drain that fails part-way marks nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/protocol.h"
#include "common/result.h"
#include "common/sqlite_db.h"

namespace common::spool {

/// One undelivered row as `peek_all` returns it.
struct SpoolRow {
  std::int64_t id = 0;
  std::string from_id;
  std::string body;
  std::int64_t created_at = 0;
};

/// The delivery text of a row: the bare body for an empty sender, else
/// "__REPLY_TO__:" + from + "\n" + body (no line feed at the end).
std::string delivery_text(std::string_view from_id, std::string_view body);

/// Opens (creating directory, file, table and indexes when missing) the
/// spool of perch `id`. Refuses an id that is not one plain directory name.
Result<sqlite::Database> open_spool(std::string_view id, const std::filesystem::path& kivery_dir);

/// Adds one undelivered row, then touches the perch's ".has-messages".
Status spool_message(std::string_view id, std::string_view from, std::string_view body,
                     const std::filesystem::path& kivery_dir);
/// The same, as a deferred row (reaches the perch only through a drain).
Status spool_message_deferred(std::string_view id, std::string_view from, std::string_view body,
                              const std::filesystem::path& kivery_dir);

/// Hands out every undelivered row (deferred ones included), oldest first,
/// marking them delivered.
Result<std::vector<std::string>> drain_all(std::string_view id,
                                           const std::filesystem::path& kivery_dir);
/// The same for rows that are not deferred; deferred rows stay undelivered.
Result<std::vector<std::string>> drain_non_deferred(std::string_view id,
                                                    const std::filesystem::path& kivery_dir);
/// Hands out the oldest undelivered row, deferred or not; nothing when none.
Result<std::optional<std::string>> drain_one(std::string_view id,
                                             const std::filesystem::path& kivery_dir);
/// Every undelivered row, oldest first; marks nothing.
Result<std::vector<SpoolRow>> peek_all(std::string_view id,
                                       const std::filesystem::path& kivery_dir);
/// Hands every undelivered row, oldest first, to `show`, which answers the
/// ids of the rows it has shown (any of them, in any order); marks exactly
/// those delivered (ids of other rows are ignored). The spool's write lock is
/// held from the read to the mark, so no drain hands out a row while it is
/// being shown, and a row is shown by one caller only. `show` is not called
/// when nothing is undelivered; an error from it marks nothing. Answers how
/// many rows were marked.
Result<std::size_t> show_pending(
    std::string_view id, const std::filesystem::path& kivery_dir,
    const std::function<Result<std::vector<std::int64_t>>(const std::vector<SpoolRow>&)>& show);
/// Marks the given rows delivered, all of them or none. An empty list
/// touches nothing at all.
Status mark_delivered(std::string_view id, const std::vector<std::int64_t>& ids,
                      const std::filesystem::path& kivery_dir);
/// Undelivered rows that are not expired, deferred ones included.
Result<std::int64_t> pending_count(std::string_view id, const std::filesystem::path& kivery_dir);
/// Undelivered rows that are not expired and not deferred.
Result<std::int64_t> pending_count_non_deferred(std::string_view id,
                                                const std::filesystem::path& kivery_dir);
/// Deletes every expired row, delivered or not.
Status purge_expired(sqlite::Database& db);
/// Whole seconds since the Unix epoch; stops the process on a clock before 1970.
std::int64_t unix_now_secs();

}  // namespace common::spool
