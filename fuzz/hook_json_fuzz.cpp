// Fuzzes the hook's JSON input readers: kiv::hook_input::parse (a one-pass
// scanner that keeps only four top-level string members) and
// common::json_read::parse_strict / parse_lenient.
//
// Invariants: none throws; the scanner reads every input as the JSON
// library's streaming parser does (tests/support/hook_input_reference.h);
// a document parse_strict accepts dumps and reads back equal; when it is an
// object (with no byte-order mark or NUL byte, which the scanner refuses),
// each member the scanner reads is usable and holds that object's string,
// or nothing for a missing or null member; whatever string the scanner
// finds is the top-level member of the lenient parse; session_id() gives
// exactly a usable, non-empty session_id.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/text/json_read.h"
#include "fuzz_check.h"
#include "kiv/hook_input.h"
#include "support/hook_input_reference.h"

namespace {

namespace hi = kiv::hook_input;

constexpr std::array<std::string_view, 4> kNames = {"session_id", "source", "agent_type",
                                                    "agent_id"};

std::array<const hi::Member*, 4> members_of(const hi::HookInput& input) {
  return {&input.session_id, &input.source, &input.agent_type, &input.agent_id};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const hi::HookInput input = hi::parse(text);
  const auto strict = common::json_read::parse_strict(text);
  const auto lenient = common::json_read::parse_lenient(text);
  const auto members = members_of(input);

  FUZZ_CHECK(input == testing_support::hook_input_reference_parse(text));

  if (strict) {
    FUZZ_CHECK(lenient.has_value());
    const std::string dumped = strict->dump();
    const auto again = common::json_read::parse_strict(dumped);
    FUZZ_CHECK(again.has_value() && *again == *strict);
    const bool scanned = !text.starts_with("\xEF\xBB\xBF") && text.find('\0') == text.npos;
    if (strict->is_object() && scanned) {
      for (std::size_t i = 0; i < kNames.size(); ++i) {
        const auto it = strict->find(std::string(kNames[i]));
        if (it == strict->end() || it->is_null()) {
          FUZZ_CHECK(members[i]->usable && !members[i]->text);
        } else if (it->is_string()) {
          FUZZ_CHECK(members[i]->usable && members[i]->text == it->get<std::string>());
        } else {
          FUZZ_CHECK(!members[i]->usable);
        }
      }
    }
  }

  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (!members[i]->usable || !members[i]->text) continue;
    FUZZ_CHECK(lenient.has_value() && lenient->is_object());
    const auto it = lenient->find(std::string(kNames[i]));
    FUZZ_CHECK(it != lenient->end() && it->is_string() &&
               it->get<std::string>() == *members[i]->text);
  }

  const auto id = hi::session_id(input);
  const bool has_id =
      input.session_id.usable && input.session_id.text && !input.session_id.text->empty();
  FUZZ_CHECK(id.has_value() == has_id);
  if (id) FUZZ_CHECK(*id == *input.session_id.text);
  return 0;
}
