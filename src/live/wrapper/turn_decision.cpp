/*
 * Sorts a finished turn into one ending, then maps that ending, the kind of turn and the failures
 * so far to a next step. Neither function keeps state, so the caller must store the returned count
 * and pass it back next time.
 */
#include "live/wrapper/turn_decision.h"

#include "live/wrapper/input_files.h"

namespace live::wrapper {

TurnEnding ending_of(const TurnEnd& end, bool stop_requested) {
  if (!end.failed()) return TurnEnding::Ran;
  // Tested before the causes below, so a failure during a stop is never counted; a turn that went
  // well has already returned.
  if (end.stopped || stop_requested) return TurnEnding::Stopped;
  if (end.fault) return TurnEnding::Fault;
  if (end.session_missing) return TurnEnding::SessionMissing;
  if (end.error_result) return TurnEnding::ErrorResult;
  return TurnEnding::Exit;
}

TurnDecision decide_turn(TurnKind kind, std::uint32_t attempts, TurnEnding ending) {
  const bool final_turn = kind == TurnKind::Final;
  switch (ending) {
    case TurnEnding::Ran:
      return {final_turn ? NextStep::EndAfterFinal : NextStep::Done, attempts};
    case TurnEnding::Stopped:
      return {final_turn ? NextStep::EndAfterFinal : NextStep::TryAgain, attempts};
    case TurnEnding::Fault:
      return {final_turn ? NextStep::EndAfterFinal : NextStep::HoldForFault, attempts};
    case TurnEnding::Exit:
    case TurnEnding::ErrorResult:
    case TurnEnding::SessionMissing:
      break;
  }
  // Includes this turn: with 0 earlier failures, an ordinary input's first failure is stored as 1.
  const std::uint32_t failed = attempts + 1;
  if (kind == TurnKind::Pulse) return {NextStep::DropWithNote, failed};
  if (failed < MAX_TURN_ATTEMPTS) return {NextStep::TryAgain, failed};
  return {final_turn ? NextStep::EndAfterFinal : NextStep::DropWithNote, failed};
}

}  // namespace live::wrapper
