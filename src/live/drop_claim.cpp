/*
 * Takes a drop out of circulation by renaming it within its own directory, and puts it back on
 * request. The rename settles who owns the drop: of two consumers, one gets the file and the other
 * an error marked gone.
 */
#include "live/drop_claim.h"

#include <atomic>
#include <cerrno>
#include <system_error>

#include "common/kivery.h"
#include "common/perch.h"
#include "common/process.h"

namespace live::drop_claim {

namespace fs = std::filesystem;

namespace {

// Tells apart two claims that this process makes within the same second.
std::atomic<unsigned> g_claim_counter{0};

}  // namespace

fs::path claim_name(const fs::path& drop) {
  std::string name = ".";
  name.append(drop.filename().string());
  name.append(".claimed-");
  name.append(std::to_string(common::process::current_pid()));
  name.push_back('-');
  name.append(std::to_string(common::kivery::now_epoch_secs()));
  name.push_back('-');
  name.append(std::to_string(g_claim_counter.fetch_add(1)));
  return drop.parent_path() / name;
}

common::Expected<fs::path, ClaimError> claim(const fs::path& drop) {
  const fs::path claimed = claim_name(drop);
  std::error_code ec;
  fs::rename(drop, claimed, ec);
  if (ec) {
    return ClaimError{ec == std::errc::no_such_file_or_directory,
                      common::kivery::describe_errno(ec.value())};
  }
  return claimed;
}

bool release(const fs::path& claimed, const fs::path& drop) {
  // A link never replaces an existing file, so a newer drop keeps its name.
  std::error_code ec;
  fs::create_hard_link(claimed, drop, ec);
  if (!ec) {
    fs::remove(claimed, ec);
    return true;
  }
  // The link can also fail where hard links are unsupported; if the name looks free, a rename does
  // the same job.
  if (fs::symlink_status(drop, ec).type() == fs::file_type::not_found) {
    fs::rename(claimed, drop, ec);
    return !ec;
  }
  return false;
}

}  // namespace live::drop_claim
