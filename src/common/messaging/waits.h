// Every wait of the messaging roads in one table (send, poll, ring, the
// hooks, ending the process that serves a perch): how long a process waits
// for another one (a lock, an answer, a hold, its end), how long one
// readiness wait lasts, and the pauses before a step that failed is tried
// again (tried_after_pauses.h), each with why it is that long. The modules
// that wait name these.
//
// Three kinds of wait stay outside, each for its reason:
// - the step between two looks of a loop that waits out a limit named here
//   (whether a process ended, a busy database is free, the serving poll let
//   go of its lock, an old file's holders closed it): it decides how soon a
//   wait sees its end, never how long the wait may last, so it stays beside
//   its loop (perch_process.cpp, sqlite_db.cpp, poll.cpp, doctor_renew.cpp);
// - a file lock's own wait (platform/file_lock.h): the platform layer sits
//   below this table, takes its limit from its caller (HOOK_FILE_LOCK_WAIT)
//   and spaces its looks itself, as above;
// - waits on another program or on a round of one's own: git's limits (the
//   store's commands, tracked/; the stamp's questions, git.h), Claude's
//   (the echo commune's model, echo_commune.h), and the rounds of live
//   agents and the psyche wrapper (src/live/: loop.h's table, start.h,
//   spine.h; the wrapper sleeps in slices, so that a stop ends a sleep
//   soon, behind its clock seam, production.cpp). Each module's header
//   names them.
#pragma once

#include <chrono>
#include <cstdint>

namespace common::waits {

using std::chrono::milliseconds;
using std::chrono::seconds;

/// How long a database statement waits for another process's lock, unless
/// a shorter wait below applies. Long enough for any writer's transaction
/// on a loaded disk; a process stopped inside one is what the shorter waits
/// are for.
inline constexpr int BUSY_TIMEOUT_MS = 5000;

/// How long a sender waits for a spool's write lock before it leaves its
/// row in the overflow folder instead: a sender never fails, nor waits the
/// whole busy timeout, because a reader is stopped inside its claim.
inline constexpr milliseconds INSERT_LOCK_WAIT{1000};

/// How long a poll waits for its spool's write lock to claim rows: its
/// listener's frames wait meanwhile, so it tries again at its next round
/// instead of waiting longer.
inline constexpr milliseconds CLAIM_LOCK_WAIT{100};

/// How long a hook waits for its spool (the open and the claim). A hook
/// runs inside every tool call; what it cannot claim it leaves for its next
/// call, showing nothing.
inline constexpr milliseconds HOOK_LOCK_WAIT{250};

/// The longest a hook waits for one file lock (the primer's, the version
/// sentinel's, a context's). Claude Code ends a hook at its timeout, and
/// every step after the wait goes with it; a hook that cannot have a lock
/// this soon goes on without the step the lock guards, which a later run
/// does.
inline constexpr milliseconds HOOK_FILE_LOCK_WAIT{300};

/// How long a hook waits to mark what it has shown. Past it, the hook
/// records what it showed in a file that the next reader holding the lock
/// settles, so claim, show and mark stay within about a second.
inline constexpr milliseconds HOOK_MARK_WAIT{500};

/// How long after it was written a shown record that cannot be read (an
/// I/O error) keeps the claims of dead hooks from being released: it may
/// say their rows were shown. Past it they are shown once more rather than
/// never.
inline constexpr seconds UNREAD_SHOWN_WAIT{60};

/// The pauses before a hook writes its shown record again when the disk
/// refused it, within the hook's second.
inline constexpr milliseconds SHOWN_RECORD_RETRIES[] = {milliseconds{20}, milliseconds{100}};

/// The pauses before a poll's mark of a printed row or a sender's copy is
/// tried again when it failed for another reason than a busy spool (a disk
/// full for a moment, an I/O error that passed).
inline constexpr milliseconds MARK_RETRIES[] = {milliseconds{50}, milliseconds{250}};

/// The first wait, and the longest, between two tries of a wrapper's inner
/// poll to settle an input it saved for the wrapper whose mark failed and
/// that it could not take back out of the wrapper's file either: standing
/// in both, the input would run twice (a paid turn of the psyche), so the
/// poll keeps its claim on the row and waits for the disk, doubling its
/// wait, as the wrapper does for its own files.
inline constexpr milliseconds UNSETTLED_FIRST_WAIT{500};
inline constexpr milliseconds UNSETTLED_LONGEST_WAIT{60'000};

/// How long a poll keeps trying to mark a printed row or a sender's copy
/// while the spool stays locked past the busy timeout: the row is out, and
/// only its mark is missing, so giving up would show it once more.
inline constexpr seconds MARK_WAIT{30};

/// How long a listener keeps trying to register while the registry stays
/// locked past the busy timeout: a poll that gives up leaves its perch
/// without a listener.
inline constexpr seconds REGISTER_WAIT{30};

/// How long a sender waits to open its connection to a registered address:
/// past it the listener is taken for gone and the message is spooled.
inline constexpr seconds CONNECT_TIMEOUT{2};

/// How long one accepted connection may take to deliver its whole frame
/// before the listener drops it: a peer that connects and stalls costs the
/// other senders nothing.
inline constexpr milliseconds FRAME_READ_LIMIT{2000};

/// How long a sender waits for a listener to take its frame (the poll has
/// printed it) before it stores the message itself, counted from the start
/// of its connection attempt: the connection opens within CONNECT_TIMEOUT,
/// the listener reads the frame within FRAME_READ_LIMIT, and a poll that is
/// up prints it at once; this wait covers all three.
inline constexpr seconds TAKE_TIMEOUT{5};

/// The wait cap of one readiness wait of a listener when none is given, in
/// milliseconds: how often a poll's loop regains control however far its
/// deadline.
inline constexpr std::uint32_t DEFAULT_ACCEPT_TIMEOUT_MS = 500;

/// The shortest wait cap of one readiness wait, in milliseconds: a cap of 0
/// would make a caller's loop spin.
inline constexpr std::uint32_t MIN_ACCEPT_TIMEOUT_MS = 10;

/// How long a poll that took a frame waits for its sender's answer: at once
/// unless the sender is stopped; one that gave up first stores its copy,
/// which may wait on the spool's lock (INSERT_LOCK_WAIT at most).
inline constexpr milliseconds TAKE_ANSWER_WAIT{3000};

/// How long at most a sender's copy of a frame it gave up on is kept from
/// every reader while the poll it was written to runs (its hold ends at
/// once when that poll ends). That poll may have printed the frame and then
/// be marking the copy: the hold outlasts a spool locked for several
/// seconds, and bounds the delay of a copy whose frame the poll never read.
inline constexpr seconds COPY_HOLD{20};

/// How long a process serving a perch, asked to end, may take before it is
/// ended at once: long enough to finish the line it prints, reset the
/// connections it has not taken and delete its registry row; a process
/// stuck (writing to a full pipe) loses nothing by being ended, since a
/// poll takes nothing before it is printed.
inline constexpr milliseconds STOP_GRACE{1000};

/// How much longer than two stop grace periods a poll taking a perch over
/// waits for the serving poll's lock: the serving poll is asked to stop,
/// then killed, and may still be ending its listener.
inline constexpr milliseconds TAKEOVER_EXTRA{2000};

/// How long ring waits for the answer after its message went out.
inline constexpr seconds RING_REPLY_TIMEOUT{90};

/// The wait cap of one readiness wait of ring's listener: how often ring
/// looks at its perch's spool for an answer that a sender stored there.
inline constexpr milliseconds RING_ROUND_CAP{250};

}  // namespace common::waits
