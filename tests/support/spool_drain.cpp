/*
 * Takes rows from a spool and returns their texts to tests. The public calls differ only in the
 * row limit and in whether deferred rows count; all go through one path that claims rows, marks
 * each chosen one delivered and collects its text. The claim is retried while the spool is busy,
 * and other errors go straight back to the caller.
 */
#include "support/spool_drain.h"

#include <chrono>
#include <cstdint>

#include "common/messaging/spool.h"

namespace testing_support {

namespace {

namespace spool = common::spool;

// A claim waits only briefly for the lock (a poll has other inputs): a test
// beside other processes tries again while the spool is busy.
common::Result<spool::Claim> claim(std::string_view id, const std::filesystem::path& kdir,
                                   std::size_t limit) {
  // The steady clock keeps the 30 second limit unaffected by changes to the wall clock.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    auto claimed = spool::claim_pending(id, kdir, limit);
    // Only a busy spool is tried again; success and any other error return at once. The time is
    // checked after an attempt, so at least one claim is made, and once the limit has passed the
    // caller gets the busy error itself.
    if (claimed.ok() || !claimed.error_value().is_busy() ||
        std::chrono::steady_clock::now() >= give_up) {
      return claimed;
    }
  }
}

common::Result<std::vector<std::string>> drain(std::string_view id,
                                               const std::filesystem::path& kdir, std::size_t limit,
                                               bool deferred_too) {
  // The limit applies to the claim, before deferred rows are filtered out: with a limit of 1 and a
  // deferred row first, a drain without deferred rows would return nothing.
  auto claimed = claim(id, kdir, limit);
  if (!claimed.ok()) return claimed.error_value();
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < claimed->rows().size(); ++i) {
    // The loop goes by index because mark_delivered names a row by its position in the claim.
    const auto& row = claimed->rows()[i];
    // A skipped row is left unmarked, which is what keeps it undelivered.
    if (row.deferred && !deferred_too) continue;
    // Marking comes before collecting, so a returned text belongs to a row whose mark succeeded. A
    // failed mark ends the drain with its error, and the texts gathered until then are not
    // returned.
    if (auto st = claimed->mark_delivered(i); !st.ok()) return st.error_value();
    texts.push_back(row.text);
  }
  return texts;
}

}  // namespace

common::Result<std::vector<std::string>> drain_all(std::string_view id,
                                                   const std::filesystem::path& kivery_dir) {
  return drain(id, kivery_dir, SIZE_MAX, true);
}

common::Result<std::vector<std::string>> drain_non_deferred(
    std::string_view id, const std::filesystem::path& kivery_dir) {
  return drain(id, kivery_dir, SIZE_MAX, false);
}

common::Result<std::optional<std::string>> drain_one(std::string_view id,
                                                     const std::filesystem::path& kivery_dir) {
  auto texts = drain(id, kivery_dir, 1, true);
  if (!texts.ok()) return texts.error_value();
  // An empty spool is a success with no value, so callers can tell it from a failed drain.
  if (texts->empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(texts->front()));
}

}  // namespace testing_support
