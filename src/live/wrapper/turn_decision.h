// What becomes of an input after a turn on it: one rule for every kind of
// turn (an ordinary delivery, a pulse that came as a message, the final
// turn of a signoff, a commune file drop), decided from the input's record
// (how many turns on it failed) and how the turn ended. The turns only
// report their end; the loop, the final turn and the drop arm act on the
// decision and build none of their own.
//
//   kind \ ending  ran    exit, error result,      stopped      fault
//                         session missing
//   ordinary       done   try again (counted);     try again    hold for the
//                         the third: drop with     (not         fault (not
//                         a note                   counted)     counted)
//   pulse          done   drop with a note (its    as ordinary  as ordinary
//                         recovery's retries were
//                         its further tries)
//   drop           done   as ordinary              as ordinary  as ordinary
//   final          end    try again (counted);     end after    end after the
//                  after  the third: end after     the final    final turn,
//                  the    the final turn, input    turn, input  input kept
//                  final  kept for the next start  kept         (not counted)
//                  turn
//
// A stop of this wrapper (`live stop`, a terminal closed) never counts
// against an input: only a kill of the wrapper can make it run twice. A
// program that died by a signal nobody here asked for (the kernel's
// out-of-memory killer, a crash) failed its turn like any other exit. A
// fault (a refused login, a program that does not start) is no fault of
// the input: it waits with its count unspent, the loop backs off, and the
// Self is told once. A session the client says it does not have held
// nothing; the turn still counts, so that a client that keeps saying so
// cannot hold the loop forever.
#pragma once

#include <cstdint>

#include "live/wrapper/loop.h"

namespace live::wrapper {

/// The kind of turn an input had.
enum class TurnKind {
  Ordinary,  ///< a delivery of the inner poll
  Pulse,     ///< a message whose text reads as a pulse: its recovery retried it
  Final,     ///< a signoff's last turn
  Drop,      ///< a commune file drop
};

/// How a turn ended, as the decision sees it.
enum class TurnEnding {
  Ran,             ///< it ran to its end and went well
  Exit,            ///< a non-zero exit, a signal nobody here sent, its time limit
  ErrorResult,     ///< exit 0, but the client's result reports an error
  Stopped,         ///< a stop of this wrapper ended it (or came while it failed)
  Fault,           ///< a cause trying again will not cure
  SessionMissing,  ///< the client said the session does not exist
};

/// What happens next to the input.
enum class NextStep {
  Done,           ///< the input is settled: its record goes
  TryAgain,       ///< another turn on it (the next round, or the final's next)
  HoldForFault,   ///< it waits; the loop backs off and tells the Self once
  DropWithNote,   ///< given up on, with a note (to the next turn, or the Self)
  EndAfterFinal,  ///< the wrapper ends; a final input that did not go well is
                  ///< kept for the agent's next start
};

/// The decision, and the count of failed turns the input's record keeps.
struct TurnDecision {
  NextStep next = NextStep::Done;
  std::uint32_t attempts = 0;
  bool operator==(const TurnDecision&) const = default;
};

/// How `end` ended; `stop_requested`: a stop reached the wrapper while the
/// turn ran, so a turn that did not go well counts as stopped.
TurnEnding ending_of(const TurnEnd& end, bool stop_requested);

/// The rule above, for an input with `attempts` failed turns so far.
TurnDecision decide_turn(TurnKind kind, std::uint32_t attempts, TurnEnding ending);

}  // namespace live::wrapper
