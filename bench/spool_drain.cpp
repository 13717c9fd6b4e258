// The readers' roads (a poll's claim and mark, a hook's show_pending), peek
// and count on a spool that holds many delivered rows and one
// undelivered row, against the same operations on an empty spool. Delivered
// rows are kept for an hour, so these must not slow down as they pile up.
//
// Usage: spool_drain [delivered_rows=100000] [iterations=300]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/home/kivery.h"
#include "common/messaging/spool.h"
#include "median_timer.h"

namespace fs = std::filesystem;
using namespace common::spool;

namespace {

void fill_delivered(const fs::path& kdir, const std::string& id, int rows) {
  auto db = open_spool(id, kdir);
  (void)db->exec("BEGIN");
  auto stmt = db->prepare(
      "INSERT INTO messages (from_id, body, created_at, delivered) VALUES ('a', ?1, ?2, 1)");
  for (int i = 0; i < rows; ++i) {
    stmt->reset();
    std::string body = "delivered message number ";
    body += std::to_string(i);
    (void)stmt->bind(1, body);
    (void)stmt->bind(2, unix_now_secs());  // within the retention
    (void)stmt->run();
  }
  (void)db->exec("COMMIT");
}

}  // namespace

int main(int argc, char** argv) {
  const int rows = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int iterations = argc > 2 ? std::atoi(argv[2]) : 300;
  char tmpl[] = "/tmp/kiv-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  setenv("NUQ_HOME", tmpl, 1);
  const fs::path kdir = common::kivery::kivery_dir();
  fill_delivered(kdir, "full", rows);
  (void)open_spool("empty", kdir);

  std::printf("%-28s %12s %12s\n", "operation (median)", "empty", "full");
  auto row = [&](const char* name, const std::function<void(const std::string&)>& op) {
    const double e = median_us(iterations, [&] { op("empty"); });
    const double f = median_us(iterations, [&] { op("full"); });
    std::printf("%-28s %10.1fus %10.1fus\n", name, e, f);
  };
  row("spool one + claim, mark", [&](const std::string& id) {
    (void)spool_message(id, "a", "pending", kdir);
    auto claim = claim_pending(id, kdir);
    if (claim.ok() && !claim->rows().empty()) (void)claim->mark_delivered(0);
  });
  row("spool one + show_pending", [&](const std::string& id) {
    (void)spool_message(id, "a", "pending", kdir);
    (void)show_pending(id, kdir, [](const std::vector<SpoolRow>& rows) -> common::Result<Shown> {
      Shown shown;
      for (const SpoolRow& r : rows) shown.shown.push_back(r.id);
      return shown;
    }, HOOK_WAITS);
  });
  (void)spool_message("empty", "a", "pending", kdir);
  (void)spool_message("full", "a", "pending", kdir);
  row("peek_all (1 pending)", [&](const std::string& id) { (void)peek_all(id, kdir); });
  row("pending_count (1 pending)", [&](const std::string& id) { (void)pending_count(id, kdir); });
  fs::remove_all(tmpl);
  return 0;
}
