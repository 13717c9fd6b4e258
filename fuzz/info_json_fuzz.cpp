// Fuzzes the perch-record reader common::types::parse_info_json, and the
// write -> read round trip of to_json_text.
//
// Invariants: a record that parses writes out to text that parses back to
// the same record, and writing that again gives the same text; a record
// built from arbitrary field values (valid UTF-8) survives write -> read.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "common/home/types.h"
#include "common/text/utf8.h"
#include "fuzz_check.h"
#include "fuzz_input.h"

namespace {

using common::types::InfoJson;
using common::types::PerchState;
using common::types::PidValue;

std::string text_of(FuzzInput& p) { return common::utf8::to_lossy(p.take_string(64)); }

std::optional<std::string> maybe_text(FuzzInput& p) {
  if (!p.take_bool()) return std::nullopt;
  return text_of(p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // Read -> write -> read.
  if (auto parsed = common::types::parse_info_json(text); parsed.ok()) {
    const std::string written = common::types::to_json_text(*parsed);
    auto again = common::types::parse_info_json(written);
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(*again == *parsed);
    FUZZ_CHECK(common::types::to_json_text(*again) == written);
  }

  // Write -> read of a record built from the input.
  FuzzInput p(data, size);
  InfoJson info;
  info.kiv_id = text_of(p);
  info.started = text_of(p);
  info.mode = text_of(p);
  info.pid = p.take_bool() ? PidValue::number(p.take_unsigned<std::uint32_t>())
                           : PidValue::text(text_of(p));
  info.session_id = text_of(p);
  info.state = static_cast<PerchState>(p.take_in_range(0, 6));
  if (p.take_bool()) info.parent_pid = p.take_unsigned<std::uint32_t>();
  info.parent_id = maybe_text(p);
  info.agent_id = maybe_text(p);
  info.cwd = maybe_text(p);
  const int history = p.take_in_range(0, 4);
  for (int i = 0; i < history; ++i) info.project_history.push_back(text_of(p));
  const std::string written = common::types::to_json_text(info);
  auto back = common::types::parse_info_json(written);
  FUZZ_CHECK(back.ok());
  FUZZ_CHECK(*back == info);
  return 0;
}
