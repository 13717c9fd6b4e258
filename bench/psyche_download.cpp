// What `kiv live psyche-download` spends in-process, in the scenario it runs
// in at every re-attached session start: a git repository, an agent with a
// memory format and a saved context of the same project, branch, head and
// machine (no drift), no drops. Shown apart: the git questions of the
// download (the current stamp, commits since the stored head, commits not
// yet pulled, each count as the stamp's reading answers it and as git
// would), then the whole download_payload. Medians of many runs.
// Built with -DKIV_BUILD_BENCH=ON as build-bench/bench/psyche_download:
//   psyche_download setup <repo> <id>   (NUQ_HOME set; writes the agent's files)
//   psyche_download time <repo> <id> [runs]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/home/kivery.h"
#include "common/tracked/git.h"
#include "live/context.h"
#include "live/download.h"
#include "median_timer.h"
#include "support/hook_scenes.h"

namespace fs = std::filesystem;

namespace {

int setup(const fs::path& repo, const std::string& id) {
  return testing_support::hook_scenes::live_context(repo, id) ? 0 : 1;
}

int time_it(const fs::path& repo, const std::string& id, int runs) {
  fs::current_path(repo);
  const auto stored = live::context::parse_yaml_frontmatter(
      common::kivery::agent_worktree_path(id) / "live_context.md");
  if (!stored || !stored->head_sha) {
    std::fprintf(stderr, "no stored head\n");
    return 1;
  }
  const auto payload = live::context::download_payload(id);
  if (!payload || payload->find("ATTENTION SELF") != std::string::npos) {
    std::fprintf(stderr, "scenario broken: no payload or drift\n");
    return 1;
  }
  const std::string head = *stored->head_sha;
  // A process stamps its directory once: each round reads it afresh, as the
  // one download of a session start does.
  const common::git::StampReading here = common::git::read_stamp_at(fs::current_path());
  std::printf("read_stamp_at(.):     %8.0f us\n",
              median_us(runs, [] { (void)common::git::read_stamp_at(fs::current_path()); }));
  std::printf("commits_since(head):  %8.0f us (asked: %8.0f us)\n",
              median_us(runs, [&] { (void)common::git::commits_since(here, head); }),
              median_us(runs, [&] { (void)common::git::commits_since(head); }));
  std::printf("commits_unpulled():   %8.0f us (asked: %8.0f us)\n",
              median_us(runs, [&] { (void)common::git::commits_unpulled(here); }),
              median_us(runs, [] { (void)common::git::commits_unpulled(); }));
  std::printf("download_payload:     %8.0f us\n",
              median_us(runs, [&] { (void)live::context::download_payload(id); }));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: psyche_download setup|time <repo> <id> [runs]\n");
    return 2;
  }
  const std::string mode = argv[1];
  if (mode == "setup") return setup(argv[2], argv[3]);
  if (mode == "time") return time_it(argv[2], argv[3], argc > 4 ? std::atoi(argv[4]) : 200);
  return 2;
}
