// The agent picker under bench/pick_spec_bench.sh: sets up a project and a
// kivery (NUQ_HOME, as for kiv itself), and times the picker in process.
//
// Usage:
//   pick_spec setup PROJECT IDS PERCHES   PROJECT's agent-id list names IDS
//                                         agents (agent-0 newest); the kivery
//                                         holds PERCHES perches: one per agent
//                                         (even ones up, half of those working
//                                         in PROJECT), then perches of others
//                                         (a quarter of them up)
//   pick_spec time PROJECT ROUNDS         median microseconds of build_spec
//                                         without and with a name to resolve,
//                                         and of the compact JSON, in PROJECT
#include "live/pick_spec.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "common/home/kivery.h"
#include "common/home/perch.h"
#include "common/home/types.h"
#include "common/project/agent_ids.h"
#include "median_timer.h"

namespace fs = std::filesystem;
using common::types::InfoJson;
using common::types::PerchState;

namespace {

// A UTC activity time `minutes` before a fixed instant; the picker only
// compares and ages them.
std::string minutes_before(int minutes) {
  const int total = 24 * 60 - 1 - minutes % (24 * 60);
  char buf[32];
  std::snprintf(buf, sizeof buf, "2026-01-%02dT%02d:%02d:00Z", 28 - minutes / (24 * 60), total / 60,
                total % 60);
  return buf;
}

bool set_up_perch(const std::string& id, bool up, std::optional<std::string> cwd) {
  // Pid 1 always exists: an up perch of it counts as online.
  const InfoJson info =
      InfoJson::create(id, "listen", 1, "session-" + id, PerchState::Live, 1, std::move(cwd));
  if (!common::kivery::write_info(id, info).ok()) return false;
  if (up) std::ofstream(common::kivery::ready_file(id), std::ios::trunc);
  return true;
}

int setup(const fs::path& project, int ids, int perches) {
  fs::create_directories(project);
  common::agent_ids::AgentIdsState state;
  for (int i = 0; i < ids; ++i) {
    state.ids.push_back({"agent-" + std::to_string(i), minutes_before(i * 37)});
  }
  if (!common::agent_ids::write_to(project / common::agent_ids::agent_ids_path(), state).ok()) {
    return 1;
  }
  const std::string here = fs::canonical(project).string();
  for (int i = 0; i < perches; ++i) {
    const bool agent = i < ids;
    const std::string id = agent ? "agent-" + std::to_string(i) : "other-" + std::to_string(i);
    const bool up = agent ? i % 2 == 0 : i % 4 == 0;
    const std::string cwd = agent && i % 4 == 0 ? here : "/home/u/project-" + std::to_string(i % 7);
    if (!set_up_perch(id, up, cwd)) return 1;
  }
  return 0;
}

int run_timing(const fs::path& project, int rounds) {
  fs::current_path(project);
  const std::optional<std::string> resolve = "agent-3";
  std::string kind = live::pick_spec::build_spec(std::nullopt)["kind"];
  std::printf("history spec (kind %s): %.1f us\n", kind.c_str(),
              median_us(rounds, [] { (void)live::pick_spec::build_spec(std::nullopt); }));
  std::printf("resolve spec:            %.1f us\n",
              median_us(rounds, [&] { (void)live::pick_spec::build_spec(resolve); }));
  const auto spec = live::pick_spec::build_spec(std::nullopt);
  std::printf("compact JSON of it:      %.1f us\n",
              median_us(rounds, [&] { (void)live::pick_spec::to_compact_json(spec); }));
  return 0;
}

int usage() {
  std::fprintf(stderr, "usage: pick_spec setup PROJECT IDS PERCHES | time PROJECT ROUNDS\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string what = argv[1];
  if (what == "setup" && argc == 5) return setup(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  if (what == "time" && argc == 4) return run_timing(argv[2], std::atoi(argv[3]));
  return usage();
}
