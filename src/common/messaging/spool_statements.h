// The spool's table: the statements of its moves and its reads, in one
// place. Included only by the spool's own files; spool.h is the header
// others read.
#pragma once

namespace common::spool {

// --- the moves -----------------------------------------------------------------
//
// Every statement that changes a row's state, one per move named in
// spool.h. Each touches only rows of a form this build knows (`form <= 1`).

// insert, insert_held: -> pending, held.
inline constexpr const char* kInsert =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
    "VALUES (?1, ?2, ?3, ?4, ?5)";
inline constexpr const char* kInsertHeld =
    "INSERT INTO messages "
    "(from_id, body, created_at, ttl_seconds, deferred, held_until, held_by, held_started) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
// absorb: an overflow file -> pending or held.
inline constexpr const char* kAbsorb =
    "INSERT OR IGNORE INTO messages "
    "(from_id, body, created_at, ttl_seconds, deferred, overflow_name, held_until, held_by, "
    "held_started) VALUES (?1, ?2, ?3, 0, ?4, ?5, ?6, ?7, ?8)";
// claim, claim_for_hook: pending (announced too, for claim) -> claimed.
inline constexpr const char* kClaim =
    "UPDATE messages SET claimed_by = ?2, claim_started = ?3 "
    "WHERE id = ?1 AND delivered = 0 AND claimed_by = 0 AND held_until = 0 AND form <= 1";
// mark: claimed by this process -> delivered.
inline constexpr const char* kMark =
    "UPDATE messages SET delivered = 1, claimed_by = 0, claim_started = 0 "
    "WHERE id = ?1 AND delivered = 0 AND claimed_by = ?2 AND claim_started = ?3 AND form <= 1";
// announce: claimed by this process -> announced.
inline constexpr const char* kAnnounce =
    "UPDATE messages SET announced = 1, claimed_by = 0, claim_started = 0 "
    "WHERE id = ?1 AND delivered = 0 AND claimed_by = ?2 AND claim_started = ?3 AND form <= 1";
// release: claimed by this process -> as before (announced stays).
inline constexpr const char* kRelease =
    "UPDATE messages SET claimed_by = 0, claim_started = 0 "
    "WHERE id = ?1 AND delivered = 0 AND claimed_by = ?2 AND claim_started = ?3 AND form <= 1";
// release_dead: claimed by a process that died -> as before. A copy held
// the way an earlier build held it (claimed for its poll) is freed too.
inline constexpr const char* kReleaseDead =
    "UPDATE messages SET claimed_by = 0, claim_started = 0, held_until = 0 "
    "WHERE delivered = 0 AND claimed_by = ?1 AND claim_started = ?2 AND form <= 1";
// settle_printed: the newest copy of a message -> delivered.
inline constexpr const char* kSettlePrinted =
    "UPDATE messages SET delivered = 1, held_until = 0, held_by = 0, held_started = 0, "
    "claimed_by = 0, claim_started = 0 WHERE id = ?1 AND delivered = 0";
// settle_unprinted, end_hold: held -> pending.
inline constexpr const char* kEndHold =
    "UPDATE messages SET held_until = 0, held_by = 0, held_started = 0, claimed_by = 0, "
    "claim_started = 0 WHERE id = ?1 AND delivered = 0";
// take: pending or announced -> delivered, by id. A row claimed or held
// since it was peeked at is someone else's to show and is left alone.
inline constexpr const char* kTake =
    "UPDATE messages SET delivered = 1 "
    "WHERE id = ?1 AND delivered = 0 AND claimed_by = 0 AND held_until = 0 AND form <= 1";
// The take-back of an insert whose marker could not be made: -> gone,
// unless a reader has claimed or taken it since.
inline constexpr const char* kTakeBack =
    "DELETE FROM messages WHERE id = ?1 AND delivered = 0 AND claimed_by = 0 AND form <= 1";
// purge: expired rows, and delivered rows past their retention -> gone.
// Ids grow with the time of spooling, so the rows past their retention are
// those before the first row spooled since the cutoff.
inline constexpr const char* kPurgeExpired =
    "DELETE FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < ?1 AND form <= 1";
inline constexpr const char* kPurgeOldDelivered =
    "DELETE FROM messages WHERE id < ?1 AND delivered = 1 AND overflow_name IS NULL AND form <= 1";
inline constexpr const char* kDeleteRow = "DELETE FROM messages WHERE id = ?1 AND form <= 1";

// --- the reads -------------------------------------------------------------------

// A row no live process claims and no poll holds, in the eyes of a reader
// that has just done the housekeeping: `end_hold` and `release_dead` have
// put every claim and hold that ended back.
#define KIV_SPOOL_FREE "delivered = 0 AND claimed_by = 0 AND held_until = 0 AND form <= 1"

inline constexpr const char* kSelectClaimable =
    "SELECT id, from_id, body, deferred FROM messages INDEXED BY messages_pending "
    "WHERE " KIV_SPOOL_FREE " ORDER BY id ASC LIMIT ?1";
inline constexpr const char* kSelectClaimed =
    "SELECT id, from_id, body, deferred FROM messages "
    "WHERE id = ?1 AND delivered = 0 AND claimed_by = ?2 AND claim_started = ?3 AND form <= 1";
inline constexpr const char* kSelectForHook =
    "SELECT id, from_id, body, created_at FROM messages INDEXED BY messages_pending "
    "WHERE " KIV_SPOOL_FREE " AND announced = 0 ORDER BY id ASC";
// Every undelivered row with what says whether it is claimed or held, for
// readers that decide without the write lock.
inline constexpr const char* kLookUndelivered =
    "SELECT id, from_id, body, created_at, claimed_by, claim_started, held_until, held_by, "
    "held_started, announced FROM messages INDEXED BY messages_pending "
    "WHERE delivered = 0 AND form <= 1 ORDER BY id ASC";
// The same without sender and body, for a reader that only decides whether
// anything is to be taken: a backlog's bodies are not read on every hook.
inline constexpr const char* kLookStates =
    "SELECT id, '', '', created_at, claimed_by, claim_started, held_until, held_by, "
    "held_started, announced FROM messages INDEXED BY messages_pending "
    "WHERE delivered = 0 AND form <= 1 ORDER BY id ASC";
inline constexpr const char* kClaimants =
    "SELECT DISTINCT claimed_by, claim_started FROM messages INDEXED BY messages_claimed "
    "WHERE delivered = 0 AND claimed_by != 0 AND form <= 1";
inline constexpr const char* kHolds =
    "SELECT id, held_until, held_by, held_started FROM messages INDEXED BY messages_held "
    "WHERE delivered = 0 AND held_until > 0 AND claimed_by = 0 AND form <= 1";
// An earlier build's hold: claimed for its poll, with a time.
inline constexpr const char* kClaimedHoldsPast =
    "SELECT id FROM messages INDEXED BY messages_held "
    "WHERE delivered = 0 AND held_until > 0 AND held_until <= ?1 AND claimed_by != 0 "
    "AND form <= 1";
inline constexpr const char* kAnyFreeForHook =
    "SELECT 1 FROM messages INDEXED BY messages_pending WHERE " KIV_SPOOL_FREE
    " AND announced = 0 LIMIT 1";
// The rows behind the last one a bounded reader took: all undelivered rows
// but those up to it (the block itself and the few claimed, held or
// announced rows before it), so a backlog is never read to give its size.
inline constexpr const char* kCountBehind =
    "SELECT (SELECT n FROM undelivered_count LIMIT 1) - (SELECT COUNT(*) FROM messages "
    "INDEXED BY messages_pending WHERE delivered = 0 AND id <= ?1)";
inline constexpr const char* kAnyUndelivered =
    "SELECT 1 FROM messages INDEXED BY messages_pending WHERE delivered = 0 LIMIT 1";
inline constexpr const char* kFindCopy =
    "SELECT id FROM messages INDEXED BY messages_pending "
    "WHERE delivered = 0 AND (claimed_by = 0 OR held_until > 0) AND from_id = ?1 AND body = ?2 "
    "AND form <= 1 ORDER BY held_until > 0 DESC, id DESC LIMIT 1";
// An insert's own row, looked for after its commit failed.
inline constexpr const char* kOwnRow =
    "SELECT 1 FROM messages WHERE id = ?1 AND from_id = ?2 AND body = ?3";
// A row's mark, looked for after the mark's commit failed.
inline constexpr const char* kRowDelivered =
    "SELECT 1 FROM messages WHERE id = ?1 AND delivered = 1";
// A row written and taken out again in one transaction, after a write
// whose commit failed (see final_look).
inline constexpr const char* kOverwriteLostCommit =
    "INSERT INTO messages (from_id, body, created_at, delivered) VALUES ('', '', 0, 1)";
inline constexpr const char* kTakeOutOverwrite =
    "DELETE FROM messages WHERE id = last_insert_rowid()";
inline constexpr const char* kAnyExpired =
    "SELECT 1 FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < ?1 "
    "AND form <= 1 LIMIT 1";
inline constexpr const char* kFirstRecent =
    "SELECT id FROM messages WHERE created_at >= ?1 ORDER BY id ASC LIMIT 1";
inline constexpr const char* kAnyOldDelivered =
    "SELECT 1 FROM messages WHERE id < ?1 AND delivered = 1 AND form <= 1 LIMIT 1";
inline constexpr const char* kOldOverflowRows =
    "SELECT id, overflow_name FROM messages "
    "WHERE id < ?1 AND delivered = 1 AND overflow_name IS NOT NULL AND form <= 1";
inline constexpr const char* kCount =
    "SELECT COUNT(*) FROM messages INDEXED BY messages_pending WHERE delivered = 0 AND "
    "form <= 1 AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";
// Whether kCount would be above zero, from the first such row.
inline constexpr const char* kAnyCounted =
    "SELECT 1 FROM messages INDEXED BY messages_pending WHERE delivered = 0 AND "
    "form <= 1 AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1) LIMIT 1";
inline constexpr const char* kCountNonDeferred =
    "SELECT COUNT(*) FROM messages INDEXED BY messages_pending WHERE delivered = 0 AND "
    "deferred = 0 AND form <= 1 AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";

#undef KIV_SPOOL_FREE

}  // namespace common::spool
