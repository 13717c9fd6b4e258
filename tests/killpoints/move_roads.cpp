// Every move of a message or an input has a kill-point road that makes it:
// the moves of a spool row (the table in the spool's header) and the
// operations on the psyche wrapper's input files (the table in the header
// of input_files, the module that owns them), each named with the roads
// (kill-point tests) that make it. A move with
// no road fails here, and so does a road named that does not exist, or one
// that does not run with failing writes too.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

// The first word of each row of a table in a header of src/: the rows
// that follow the comment line starting with `heading`, up to the next
// empty comment line after the first row.
std::vector<std::string> table_rows(const std::string& header, const std::string& heading) {
  std::ifstream in(std::string(KIV_SOURCE_DIR) + "/src/" + header);
  std::vector<std::string> rows;
  std::string line;
  bool table = false;
  static const std::regex row(R"(^//   ([a-z_]+)\s{2,}.*)");
  std::smatch m;
  while (std::getline(in, line)) {
    if (!table) {
      table = line.rfind(heading, 0) == 0;
      continue;
    }
    if (line == "//") {
      if (rows.empty()) continue;
      break;
    }
    if (std::regex_match(line, m, row)) rows.push_back(m[1]);
  }
  return rows;
}

// The moves of the spool's table, as its header names them.
std::vector<std::string> spool_moves() {
  return table_rows("common/messaging/spool.h", "//   move ");
}

// The operations of the wrapper's input files, as their owner's header
// names them: the rows of the table that follows its "The operations" line.
std::vector<std::string> input_file_operations() {
  return table_rows("live/wrapper/input_files.h", "// The operations, who calls each");
}

// The roads that make each move: kill-point tests, by their full names.
const std::map<std::string, std::vector<std::string>>& roads_of_moves() {
  static const std::map<std::string, std::vector<std::string>> roads = {
      // The spool's rows.
      {"insert", {"Spool/SpoolKillPointTest.SendToAPerchWithoutAListener/Free_Kill"}},
      {"insert_held", {"Held/HeldCopyKillPointTest.SendPastTheTakeTimeout/PollGoesOn_Kill"}},
      {"absorb",
       {"Modes/KillPointTest.PollAbsorbsAnOverflowFile/Kill",
        "Modes/KillPointTest.PollClaimsAnOverflowFileThatCameLate/Kill"}},
      {"claim", {"Modes/KillPointTest.PollTakesASpooledRow/Kill"}},
      {"claim_for_hook", {"Hooks/HookKillPointTest.HookShowsTheBacklog/Check_Kill"}},
      {"mark", {"Modes/KillPointTest.PollTakesASpooledRow/Kill"}},
      {"announce", {"Hooks/HookKillPointTest.HookShowsTheBacklog/CheckTooLongABody_Kill"}},
      {"release", {"Modes/KillPointTest.PollTakesASpooledRow/Kill"}},
      {"apply_shown",
       {"Hooks/HookKillPointTest.HookShowsTheBacklog/CheckMarkMeetsALock_Kill",
        "Hooks/HookKillPointTest.HookShowsTheBacklog/CheckAppliesAShownRecord_Kill"}},
      {"release_dead", {"Modes/KillPointTest.PollTakesASpooledRow/Kill"}},
      {"settle_printed", {"Held/HeldCopyKillPointTest.SendPastTheTakeTimeout/PollGoesOn_Kill"}},
      {"settle_unprinted", {"Held/HeldCopyKillPointTest.SendPastTheTakeTimeout/PollGoesOn_Kill"}},
      {"end_hold", {"Held/HeldCopyKillPointTest.SendPastTheTakeTimeout/PollGone_Kill"}},
      {"take", {"Modes/PsycheKillPointTest.AMessageSentToThePsyche/Kill"}},
      {"purge", {"Modes/KillPointTest.PollAbsorbsAnOverflowFile/Kill"}},
      // Made only when a write fails: by the road's failing-write instance.
      {"take_back", {"Spool/SpoolKillPointTest.SendToAPerchWithoutAListener/Free_FailingWrite"}},
      // The psyche wrapper's input files.
      {"taken-inputs.json: the inner poll appends what it takes",
       {"Modes/PsycheKillPointTest.AMessageSentToThePsyche/Kill",
        "Modes/PsycheKillPointTest.ACommune/Kill"}},
      {"take_input", {"Modes/PsycheKillPointTest.TwoInputsQueued/Kill"}},
      {"begin_turn", {"Modes/PsycheKillPointTest.ACommune/Kill"}},
      {"finish_input",
       {"Modes/PsycheKillPointTest.ACommune/Kill",
        "Modes/PsycheKillPointTest.AFileDropTakenByThePsyche/Kill"}},
      {"resume_input", {"Modes/PsycheKillPointTest.ACommune/Kill"}},
      {"fold_into_signoff", {"Modes/PsycheKillPointTest.ASignoff/Kill"}},
      {"end_turn", {"Modes/PsycheKillPointTest.ASignoff/Kill"}},
      {"drop_input", {"Modes/PsycheKillPointTest.AnInputWhoseTurnsAllFail/Kill"}},
      {"clear_dropped_note", {"Modes/PsycheKillPointTest.AnInputWhoseTurnsAllFail/Kill"}},
      // Made only when a good turn's record cannot be removed: by the
      // failing-write instance, whose listed points refuse that removal.
      {"settle_input", {"Modes/PsycheKillPointTest.AMessageSentToThePsyche/FailingWrite"}},
      // The consumed drop's list (none left: the file goes); a list of
      // failed drops is written by no road yet.
      {"save_failed_drops", {"Modes/PsycheKillPointTest.AFileDropTakenByThePsyche/Kill"}},
      {"mark_signoffs_stale", {"Modes/PsycheKillPointTest.StaleSignoffsAtAColdStart/Kill"}},
      {"fold_stale_signoffs", {"Modes/PsycheKillPointTest.StaleSignoffsAtAColdStart/Kill"}},
  };
  return roads;
}

// The one move on the wrapper's input files that is not their owner's:
// the inner poll's append (common/wrapper_shared/taken_inputs.h). Moves no road
// makes yet stand in UNCOVERED, which may only shrink.
const std::vector<std::string> WRAPPER_MOVES = {
    "taken-inputs.json: the inner poll appends what it takes",
};
// The orphan check's record (fold_into_signoff's other caller) has no road
// yet.
const std::set<std::string> UNCOVERED = {};

// Every test this binary has, by its full name, as it lists them (a run
// under a filter knows only its own).
std::set<std::string> all_tests() {
  std::set<std::string> names;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  FILE* list = popen(("'" + self + "' --gtest_list_tests").c_str(), "r");
  if (list == nullptr) return names;
  std::string suite;
  char buf[1024];
  while (std::fgets(buf, sizeof buf, list) != nullptr) {
    std::string line(buf);
    if (const auto hash = line.find("  #"); hash != std::string::npos) line.resize(hash);
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
    if (line.empty()) continue;
    if (line[0] != ' ') {
      suite = line;
    } else {
      names.insert(suite + line.substr(line.find_first_not_of(' ')));
    }
  }
  pclose(list);
  return names;
}

TEST(KillPointMoves, EveryMoveHasARoad) {
  std::vector<std::string> moves = spool_moves();
  ASSERT_GE(moves.size(), 10U) << "the spool's table of moves was not found";
  const std::vector<std::string> operations = input_file_operations();
  ASSERT_GE(operations.size(), 8U) << "the input files' table of operations was not found";
  moves.insert(moves.end(), operations.begin(), operations.end());
  moves.insert(moves.end(), WRAPPER_MOVES.begin(), WRAPPER_MOVES.end());
  const auto tests = all_tests();
  const auto& roads = roads_of_moves();
  for (const auto& move : moves) {
    const auto it = roads.find(move);
    if (UNCOVERED.count(move) != 0) {
      EXPECT_TRUE(it == roads.end()) << move << " has a road now: take it off UNCOVERED";
      continue;
    }
    ASSERT_TRUE(it != roads.end()) << "no kill-point road makes the move " << move;
    for (const auto& road : it->second) {
      EXPECT_EQ(tests.count(road), 1U) << move << ": no road " << road;
      // Each road runs in both modes: killed, and with a failing write (a
      // move only a failing write makes is named by that instance).
      if (road.ends_with("FailingWrite")) continue;
      ASSERT_TRUE(road.ends_with("Kill")) << road << " is no instance of a road";
      const std::string failing = road.substr(0, road.size() - 4) + "FailingWrite";
      EXPECT_EQ(tests.count(failing), 1U) << move << ": no failing-write run of " << road;
    }
  }
  // And no road is named for a move that is gone.
  for (const auto& [move, named] : roads) {
    EXPECT_NE(std::find(moves.begin(), moves.end(), move), moves.end())
        << "a road is named for " << move << ", which no table lists";
  }
}

}  // namespace
