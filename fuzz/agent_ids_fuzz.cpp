// Fuzzes the project's agent-id list reader common::agent_ids::read_from on a
// file holding the input, and common::id_validate::validate_agent_id.
//
// Invariants: read_from never throws; whatever it read writes out with
// write_to and reads back the same (version 2, entries with an empty id
// dropped); validate_agent_id accepts exactly 1 to 64 bytes of
// [A-Za-z0-9_-] and names the whole id when it refuses.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "common/ids/id_validate.h"
#include "common/project/agent_ids.h"
#include "fuzz_check.h"

namespace {

namespace fs = std::filesystem;

const fs::path& work_dir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() /
                 ("kiv_agent_ids_fuzz_" + std::to_string(static_cast<long>(::getpid())));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

bool well_formed(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const auto verdict = common::id_validate::validate_agent_id(bytes);
  FUZZ_CHECK(verdict.ok() == well_formed(bytes));
  if (!verdict.ok()) FUZZ_CHECK(verdict.invalid().id == bytes);

  const fs::path in = work_dir() / "in.json";
  const fs::path out = work_dir() / "out.json";
  {
    std::ofstream f(in, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  common::agent_ids::AgentIdsState state = common::agent_ids::read_from(in);
  FUZZ_CHECK(common::agent_ids::write_to(out, state).ok());
  state.version = 2;
  // A first-form bare "" is an entry, but an object with an empty id is
  // none, so such an entry does not come back.
  std::erase_if(state.ids, [](const auto& e) { return e.id.empty(); });
  FUZZ_CHECK(common::agent_ids::read_from(out) == state);
  return 0;
}
