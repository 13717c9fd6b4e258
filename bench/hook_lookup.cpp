// In-process cost of the pieces of `kiv hook-check`, apart from process
// start-up: the session lookup with and without the session cache, the
// parent-process lookup, and the spool peek of an idle perch. The kivery
// holds the session's perch and OTHERS perches of other sessions, a quarter
// of them up.
//
// Usage: hook_lookup [others=30] [iterations=2000]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/home/kivery.h"
#include "common/home/perch.h"
#include "common/home/types.h"
#include "common/messaging/hook_output.h"
#include "common/messaging/spool.h"
#include "common/session/session_perch.h"
#include "median_timer.h"

namespace fs = std::filesystem;
using common::types::InfoJson;
using common::types::PerchState;

namespace {

void set_up(const std::string& id, const std::string& session, bool up,
            std::optional<std::uint32_t> parent) {
  const InfoJson info =
      InfoJson::create(id, "listen", 1, session, PerchState::Listener, parent, {});
  (void)common::kivery::write_info(id, info);
  if (up) std::ofstream(common::kivery::ready_file(id), std::ios::trunc);
}

}  // namespace

int main(int argc, char** argv) {
  const int others = argc > 1 ? std::atoi(argv[1]) : 30;
  const int iterations = argc > 2 ? std::atoi(argv[2]) : 2000;
  char tmpl[] = "/tmp/hook-lookup-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  ::setenv("NUQ_HOME", tmpl, 1);

  for (int i = 0; i < others; ++i) {
    set_up("other-" + std::to_string(i), "s-" + std::to_string(i), i % 4 == 0, 1);
  }
  const std::string session = "5d1e0c36-0c52-4a3e-9b8e-6f0e2b1c7a42";
  // No perch names our Claude process, so the lookups that miss walk the
  // whole chain and patch nothing.
  set_up("mine", session, true, 1);
  const auto kivery = common::kivery::kivery_dir();
  (void)common::spool::open_spool("mine", kivery);
  // Let the files settle, so the cache may trust what did not change.
  std::printf("(waiting 3 s for the files to settle)\n");
  std::this_thread::sleep_for(std::chrono::seconds(3));

  using namespace common::hook_output;
  using namespace common::session_perch;
  std::printf("kivery: %d perches of other sessions (%d up) and the session's own\n", others,
              (others + 3) / 4);
  std::printf("find_perch_by_session, cache hit:   %8.1f us\n",
              median_us(iterations, [&] { (void)find_perch_by_session(session); }));
  std::printf("find_perch_by_session, no cache:    %8.1f us\n", median_us(iterations, [&] {
                clear_session_cache();
                (void)find_perch_by_session(session);
              }));
  std::printf("  (clear_session_cache alone:       %8.1f us)\n",
              median_us(iterations, [&] { clear_session_cache(); }));
  std::printf("find_perch_by_session, no holder:   %8.1f us\n",
              median_us(iterations, [&] { (void)find_perch_by_session("no-such-session"); }));
  std::printf("find_perch_by_parent_pid:           %8.1f us\n",
              median_us(iterations, [&] { (void)find_perch_by_parent_pid(); }));
  std::printf("get_parent_pid:                     %8.1f us\n",
              median_us(iterations, [&] { (void)common::types::get_parent_pid(); }));
  std::printf("peek_all, idle perch:               %8.1f us\n",
              median_us(iterations, [&] { (void)common::spool::peek_all("mine", kivery); }));

  fs::remove_all(tmpl);
  return 0;
}
