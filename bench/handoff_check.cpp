// The cost of the handoff question that every poll start and every wrapper
// round asks (common::handoff::handoff_available), in process, beside the
// whole-process cost of `kiv --version`:
//   - no installed-plugins record,
//   - a record whose build is not newer (read and parsed, nothing opened),
//   - a record naming a newer trusted build (every step of the rule).
//
//   handoff_check KIV [ITERATIONS]
//
// Prints the median microseconds of each.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/platform/process.h"
#include "common/platform/spawn.h"
#include "common/wrapper_shared/handoff.h"
#include "median_timer.h"

namespace fs = std::filesystem;

namespace {

void write_record(const fs::path& path, const fs::path& install, const std::string& version) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << R"({"version":2,"plugins":{"other@market":[{"installPath":"/x","version":"9.9.9"}],)"
                      << R"("nuq@vantor":[{"installPath":")" << install.string()
                      << R"(","version":")" << version
                      << R"(","installedAt":"2026-01-01T00:00:00.000Z","gitCommitSha":"0123456789abcdef"}]}})";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: handoff_check KIV [ITERATIONS]\n");
    return 2;
  }
  const fs::path kiv = argv[1];
  const int n = argc > 2 ? std::atoi(argv[2]) : 2000;
  char tmpl[] = "/tmp/kiv-handoff-bench-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  ::setenv("CLAUDE_CONFIG_DIR", (root / "claude").c_str(), 1);
  ::unsetenv("KIV_TEST_HANDOFF_EXE");
  const fs::path record = root / "claude" / "plugins" / "installed_plugins.json";
  const fs::path install = root / "plugins" / "nuq" / "1.10.21";
  fs::create_directories(install);
  fs::permissions(install, fs::perms(0755));
  const std::string name = common::process::executable_name(common::process::self_exe().value());
  fs::copy_file("/bin/true", install / name);
  fs::permissions(install / name, fs::perms(0755));

  std::size_t found = 0;
  const auto ask = [&] { found += common::handoff::handoff_available().has_value(); };

  const double none = median_us(n, ask);
  write_record(record, install, "1.10.20");
  const double older = median_us(n, ask);
  write_record(record, install, "1.10.21");
  found = 0;
  const double newer = median_us(n, ask);
  const bool rule_held = found == static_cast<std::size_t>(n);

  const double version = median_us(std::max(20, n / 50), [&] {
    (void)common::spawn::spawn_capture_no_inherit(kiv, {"--version"}, {});
  });

  std::printf("handoff_available, no record:        %8.1f us\n", none);
  std::printf("handoff_available, record not newer: %8.1f us\n", older);
  std::printf("handoff_available, newer build:      %8.1f us%s\n", newer,
              rule_held ? "" : "  (NOT FOUND: the rule refused the build)");
  std::printf("kiv --version, whole process:        %8.1f us\n", version);
  fs::remove_all(root);
  return rule_held ? 0 : 1;
}
