/*
 * Turns the Self's alarm file into the text block added to a psyche turn, and picks the wait of
 * the next poll. The composing function checks the file in stages, and a stage that fails gives
 * the empty text, so a bad file costs the turn its block and nothing more. Each alarm that passes
 * goes through integer_epoch and quote_message to become one line. select_pulse_period is separate
 * from this and, unlike the composing functions, changes the state it is given.
 */
#include "live/wrapper/passive_context.h"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>
#include <utility>

#include "common/home/kivery.h"
#include "common/platform/private_fs.h"
#include "common/text/unicode.h"
#include "common/text/utf8.h"
#include "kiv/alarms.h"

namespace live::wrapper {

namespace {

namespace fs = std::filesystem;

// The epoch of a listed alarm: a JSON integer (no fraction, no exponent)
// within the signed 64-bit range.
std::optional<std::int64_t> integer_epoch(const nlohmann::json& value) {
  // The parser keeps an integer without a minus sign as unsigned, and is_number_integer is true
  // for both kinds, so this branch takes those written with one. A number such as 1.5 or 1e9 is
  // stored as floating point and passes neither test.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    // Compared before the cast: 9223372036854775807 passes, while one more gives nothing instead
    // of turning negative and looking like a past alarm.
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(u);
    }
  }
  return std::nullopt;
}

std::int64_t now_unix_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

}  // namespace

std::string quote_message(std::string_view message) {
  std::string out = "\"";
  for (std::size_t i = 0; i < message.size();) {
    const auto d = common::unicode::decode_at(message, i);
    const std::string_view raw = message.substr(i, d.len);
    // Advanced before the switch, because its `continue`s skip the rest of the body: moved lower,
    // the first quote or tab would loop forever.
    i += d.len;
    switch (d.cp) {
      case U'"':
        out += "\\\"";
        continue;
      case U'\\':
        out += "\\\\";
        continue;
      case U'\t':
        out += "\\t";
        continue;
      case U'\r':
        out += "\\r";
        continue;
      case U'\n':
        out += "\\n";
        continue;
      case U'\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    if (common::unicode::is_grapheme_extend(d.cp) ||
        (d.cp != U' ' && common::unicode::is_other_or_separator(d.cp))) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(d.cp));
    } else {
      out += raw;
    }
  }
  out += '"';
  return out;
}

std::string compose_passive_context(const WrapperState& state, std::int64_t now) {
  const auto alarm_file = kiv::new_alarm::alarm_file_path(state.self_id);
  if (!alarm_file.ok()) return {};
  const fs::path& path = *alarm_file;
  std::error_code ec;
  // With the error_code a failed query answers false instead of throwing, and ends like a missing
  // file.
  if (!fs::exists(path, ec)) return {};
  // Its text goes into the psyche's prompt: a list others could have
  // written is not read at all (the doctor names it; --fix moves it aside).
  const auto text = common::private_fs::read_unshared_file(path);
  if (!text.ok() || !common::utf8::is_valid(*text)) return {};
  // The `false` turns exceptions off: a syntax error comes back as a discarded value, tested next.
  const auto alarms = nlohmann::json::parse(*text, nullptr, false);
  if (alarms.is_discarded() || !alarms.is_array()) return {};

  std::string lines;
  for (const auto& alarm : alarms) {
    if (!alarm.is_object()) continue;
    const auto epoch_it = alarm.find("epoch");
    const auto message_it = alarm.find("message");
    if (epoch_it == alarm.end() || message_it == alarm.end() || !message_it->is_string()) {
      continue;
    }
    // With `now` at 100, an alarm at 100 is left out and one at 101 is listed.
    const auto epoch = integer_epoch(*epoch_it);
    // Due now or past: it has fired, or is about to be removed.
    if (!epoch || *epoch <= now) continue;
    lines += fmt::format("  epoch {}: {}\n", *epoch,
                         quote_message(message_it->get_ref<const std::string&>()));
  }
  if (lines.empty()) return {};
  return "\n[PASSIVE_CONTEXT kind=\"OUTSTANDING_PULSES\"]\n" + lines +
         "File path: " + path.string() + "\n[/PASSIVE_CONTEXT]\n";
}

std::string compose_passive_context(const WrapperState& state) {
  return compose_passive_context(state, now_unix_secs());
}

std::uint64_t select_pulse_period(WrapperState& state) {
  // The exchange clears the override even when it loses to the period: with a period of 600, an
  // override of 900 gives 600 and is gone. An override of 0 still counts as set, since the
  // optional is tested and not its value.
  if (auto override_secs = std::exchange(state.next_pulse_override, std::nullopt)) {
    return std::min(*override_secs, state.period);
  }
  return state.period;
}

}  // namespace live::wrapper
