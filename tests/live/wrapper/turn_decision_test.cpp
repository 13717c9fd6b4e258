// The one rule for what becomes of an input after a turn, for every kind of
// turn and every way a turn ends.
#include "live/wrapper/turn_decision.h"

#include <gtest/gtest.h>

#include <vector>

using namespace live::wrapper;

namespace {

struct Case {
  TurnKind kind;
  std::uint32_t attempts;
  TurnEnding ending;
  TurnDecision want;
};

const char* kind_name(TurnKind kind) {
  switch (kind) {
    case TurnKind::Ordinary:
      return "ordinary";
    case TurnKind::Pulse:
      return "pulse";
    case TurnKind::Final:
      return "final";
    case TurnKind::Drop:
      return "drop";
  }
  return "?";
}

TEST(TurnDecisionTest, EveryKindOfTurnByEveryEnding) {
  using enum NextStep;
  using E = TurnEnding;
  const std::vector<Case> cases{
      // An ordinary delivery.
      {TurnKind::Ordinary, 0, E::Ran, {Done, 0}},
      {TurnKind::Ordinary, 2, E::Ran, {Done, 2}},
      {TurnKind::Ordinary, 0, E::Exit, {TryAgain, 1}},
      {TurnKind::Ordinary, 1, E::ErrorResult, {TryAgain, 2}},
      {TurnKind::Ordinary, 0, E::SessionMissing, {TryAgain, 1}},
      {TurnKind::Ordinary, 2, E::Exit, {DropWithNote, 3}},
      {TurnKind::Ordinary, 2, E::ErrorResult, {DropWithNote, 3}},
      {TurnKind::Ordinary, 2, E::SessionMissing, {DropWithNote, 3}},
      {TurnKind::Ordinary, 2, E::Stopped, {TryAgain, 2}},  // a stop never counts
      {TurnKind::Ordinary, 2, E::Fault, {HoldForFault, 2}},
      // A message that reads as a pulse: its recovery was its retry, so a
      // failure drops it at once; a stop or a fault keeps it as any input.
      {TurnKind::Pulse, 0, E::Ran, {Done, 0}},
      {TurnKind::Pulse, 0, E::Exit, {DropWithNote, 1}},
      {TurnKind::Pulse, 0, E::SessionMissing, {DropWithNote, 1}},
      {TurnKind::Pulse, 0, E::Stopped, {TryAgain, 0}},
      {TurnKind::Pulse, 0, E::Fault, {HoldForFault, 0}},
      // A commune file drop: the same rule.
      {TurnKind::Drop, 0, E::Ran, {Done, 0}},
      {TurnKind::Drop, 0, E::Exit, {TryAgain, 1}},
      {TurnKind::Drop, 1, E::ErrorResult, {TryAgain, 2}},
      {TurnKind::Drop, 1, E::SessionMissing, {TryAgain, 2}},
      {TurnKind::Drop, 2, E::Exit, {DropWithNote, 3}},
      {TurnKind::Drop, 2, E::Stopped, {TryAgain, 2}},
      {TurnKind::Drop, 2, E::Fault, {HoldForFault, 2}},
      // A signoff's final turn: the wrapper ends after it, whatever it did;
      // what did not go well is kept for the next start.
      {TurnKind::Final, 0, E::Ran, {EndAfterFinal, 0}},
      {TurnKind::Final, 0, E::Exit, {TryAgain, 1}},
      {TurnKind::Final, 1, E::ErrorResult, {TryAgain, 2}},
      {TurnKind::Final, 0, E::SessionMissing, {TryAgain, 1}},
      {TurnKind::Final, 2, E::Exit, {EndAfterFinal, 3}},
      {TurnKind::Final, 1, E::Stopped, {EndAfterFinal, 1}},
      {TurnKind::Final, 1, E::Fault, {EndAfterFinal, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << kind_name(c.kind) << " attempts=" << c.attempts
                                    << " ending=" << static_cast<int>(c.ending));
    EXPECT_EQ(decide_turn(c.kind, c.attempts, c.ending), c.want);
  }
}

TEST(TurnDecisionTest, HowATurnEnded) {
  const auto end = [](std::int32_t exit_code) {
    TurnEnd e;
    e.ran = true;
    e.exit_code = exit_code;
    return e;
  };
  EXPECT_EQ(ending_of(end(0), false), TurnEnding::Ran);
  // A turn that went well went well, whatever came after it.
  EXPECT_EQ(ending_of(end(0), true), TurnEnding::Ran);
  EXPECT_EQ(ending_of(end(1), false), TurnEnding::Exit);
  // A stop that reached the wrapper while its turn failed: the stop's.
  EXPECT_EQ(ending_of(end(1), true), TurnEnding::Stopped);

  TurnEnd error = end(0);
  error.error_result = true;
  EXPECT_EQ(ending_of(error, false), TurnEnding::ErrorResult);
  TurnEnd stopped = end(-1);
  stopped.stopped = true;
  EXPECT_EQ(ending_of(stopped, false), TurnEnding::Stopped);
  TurnEnd fault = end(1);
  fault.fault = common::turn_fault::TurnFault{"Invalid API key", "log in"};
  EXPECT_EQ(ending_of(fault, false), TurnEnding::Fault);
  TurnEnd missing = end(1);
  missing.session_missing = true;
  EXPECT_EQ(ending_of(missing, false), TurnEnding::SessionMissing);
}

}  // namespace
