// Fuzzes the hook's JSON input readers: session_id_from_hook_input (a SAX
// reader that keeps only the top-level "session_id") and
// common::json_read::parse_strict / parse_lenient.
//
// Invariants: neither throws; a document parse_strict accepts dumps and
// reads back equal; when it is an object with a string "session_id", the
// hook reader finds that same id; whatever the hook reader finds is the
// top-level "session_id" string of the lenient parse.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/text/json_read.h"
#include "fuzz_check.h"
#include "kiv/hook_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto id = kiv::hook_check::session_id_from_hook_input(text);
  const auto strict = common::json_read::parse_strict(text);
  const auto lenient = common::json_read::parse_lenient(text);

  if (strict) {
    FUZZ_CHECK(lenient.has_value());
    const std::string dumped = strict->dump();
    const auto again = common::json_read::parse_strict(dumped);
    FUZZ_CHECK(again.has_value() && *again == *strict);
    if (strict->is_object()) {
      const auto it = strict->find("session_id");
      if (it != strict->end() && it->is_string()) {
        FUZZ_CHECK(id.has_value() && *id == it->get<std::string>());
      } else {
        FUZZ_CHECK(!id.has_value());
      }
    }
  }
  if (id) {
    FUZZ_CHECK(lenient.has_value() && lenient->is_object());
    const auto it = lenient->find("session_id");
    FUZZ_CHECK(it != lenient->end() && it->is_string() && it->get<std::string>() == *id);
  }
  return 0;
}
