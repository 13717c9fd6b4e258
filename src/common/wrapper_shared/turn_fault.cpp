/*
 * Turns what the client printed, or the failure to start it, into a cause and an advice the user
 * can act on, and keeps the state of a first turn in the psyche's perch. not_started,
 * fault_of_output and fault_of_retry_line each build a TurnFault whose advice ends in the same
 * revive command; the two that read output answer nothing when they find no refusal they know.
 * write_first_turn stores a fault with the blocked state, and read_first_turn gives it back.
 */
#include "common/wrapper_shared/turn_fault.h"

#include <fmt/core.h>

#include <array>
#include <nlohmann/json.hpp>
#include <system_error>

#include "common/home/file_read.h"
#include "common/home/kivery.h"
#include "common/home/perch.h"
#include "common/text/json_read.h"
#include "common/text/unicode.h"

namespace common::turn_fault {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kFileName = "first-turn.json";

// Texts by which the client refuses a login, in its plain forms.
constexpr std::array<std::string_view, 3> kLoginRefusals = {"Invalid API key", "Please run /login",
                                                            "Not logged in"};
// The client refuses to skip its permission checks as root.
constexpr std::string_view kRootRefusal = "cannot be used with root/sudo privileges";

std::string revive_hint(std::string_view self_id) {
  // In lower case because callers put it after a comma: for self_id ada the advice ends in ", then
  // run: kiv live revive ada".
  return fmt::format("then run: kiv live revive {}", self_id);
}

TurnFault login_fault(std::string cause, std::string_view self_id) {
  return {std::move(cause),
          "log Claude Code in (run claude, then /login) or give kiv's environment a valid "
          "ANTHROPIC_API_KEY, " +
              revive_hint(self_id)};
}

// The line of `text` holding `part`, trimmed; nothing when none does.
std::optional<std::string> line_with(std::string_view text, std::string_view part) {
  // Only the first occurrence counts. In "a\nNot logged in \nb" the part sits at 2 and the line
  // breaks at 1 and 16, so the slice is 14 characters from 2, and trimming drops the last blank.
  // Without a break before or after, it reaches to the start or end of the text.
  const std::size_t at = text.find(part);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t begin = text.rfind('\n', at);
  const std::size_t end = text.find('\n', at);
  const std::size_t from = begin == std::string_view::npos ? 0 : begin + 1;
  return std::string(unicode::trim_white_space(
      text.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from)));
}

bool is_login_status(const json& line) {
  const auto status = line.find("api_error_status");
  // Either sign is enough. A status that is missing, null or another number settles nothing, and
  // the error type is still looked at.
  if (status != line.end() && status->is_number_integer()) {
    const auto code = status->get<std::int64_t>();
    if (code == 401 || code == 403) return true;
  }
  const auto type = line.find("api_error_type");
  return type != line.end() && type->is_string() &&
         (*type == "authentication_error" || *type == "permission_error");
}

// The client's line of a refused login in one JSON line of its output.
std::optional<std::string> login_refusal_in(const json& line) {
  // A line that is not JSON arrives as a discarded value, which is no object, so plain text ends
  // here.
  if (!line.is_object()) return std::nullopt;
  // All three must hold: a result line may report an error that has nothing to do with the login,
  // such as status 500, and that gives no fault here.
  if (line.value("type", "") == "result" && line.value("is_error", false) &&
      is_login_status(line)) {
    const auto result = line.find("result");
    // An absent or empty text falls through to a fixed one, so the fault has a cause to show.
    if (result != line.end() && result->is_string() && !result->get<std::string>().empty()) {
      return result->get<std::string>();
    }
    return std::string("authentication failed");
  }
  return std::nullopt;
}

}  // namespace

TurnFault not_started(std::string_view program, std::string_view error, std::string_view self_id) {
  return {fmt::format("cannot start '{}': {}", program, error),
          fmt::format("put Claude Code's '{}' on the PATH that kiv runs with, {}", program,
                      revive_hint(self_id))};
}

std::optional<TurnFault> fault_of_output(std::string_view out, std::string_view err,
                                         std::string_view self_id) {
  // Looked for before any login refusal, so it decides when both appear. out is searched only when
  // err has no such line.
  if (auto line = line_with(err, kRootRefusal); line || (line = line_with(out, kRootRefusal))) {
    return TurnFault{*line, "run kiv as a user other than root, " + revive_hint(self_id)};
  }
  // Each line is parsed alone, so one that is not JSON does not hide the others. The last needs no
  // line break: for an out of "{}" end becomes 2 and start 3, which ends the loop.
  for (std::size_t start = 0; start < out.size();) {
    std::size_t end = out.find('\n', start);
    if (end == std::string_view::npos) end = out.size();
    const auto line = json::parse(out.substr(start, end - start), nullptr, false);
    if (auto cause = login_refusal_in(line)) return login_fault(std::move(*cause), self_id);
    start = end + 1;
  }
  // Plain texts come last, so a structured result line gives the cause when both are there.
  for (const std::string_view refusal : kLoginRefusals) {
    if (auto line = line_with(err, refusal); line || (line = line_with(out, refusal))) {
      // A JSON line quoting the text is no plain line of the client's.
      if (!line->starts_with('{')) return login_fault(std::move(*line), self_id);
    }
  }
  return std::nullopt;
}

std::optional<TurnFault> fault_of_retry_line(std::string_view line, std::string_view self_id) {
  // Most lines are the turn's messages: only a retry event is parsed.
  if (line.find("\"api_retry\"") == std::string_view::npos) return std::nullopt;
  // The search above is only a cheap filter, as the word may stand elsewhere in another event;
  // type and subtype decide. A line that does not parse gives a discarded value and so no fault.
  const auto event = json::parse(line, nullptr, false);
  if (!event.is_object() || event.value("type", "") != "system" ||
      event.value("subtype", "") != "api_retry") {
    return std::nullopt;
  }
  const auto status = event.find("error_status");
  const bool refused_status =
      status != event.end() && status->is_number_integer() && (*status == 401 || *status == 403);
  const auto error = event.find("error");
  const std::string error_text =
      error != event.end() && error->is_string() ? error->get<std::string>() : std::string();
  // Either sign is enough here too: status 401 or 403, or the error text alone. A retry for
  // another reason, such as status 500, gives no fault.
  if (!refused_status && error_text != "authentication_failed") return std::nullopt;
  // Built from whatever the event holds: status 401, error authentication_failed, attempt 1 and
  // max_retries 10 give "API error 401 authentication_failed (the client's retry 1 of 10)". The
  // part in brackets needs both numbers.
  std::string cause = "API error";
  if (status != event.end() && status->is_number_integer()) {
    cause += " " + std::to_string(status->get<std::int64_t>());
  }
  if (!error_text.empty()) cause += " " + error_text;
  const auto attempt = event.find("attempt");
  const auto most = event.find("max_retries");
  if (attempt != event.end() && attempt->is_number_integer() && most != event.end() &&
      most->is_number_integer()) {
    cause += fmt::format(" (the client's retry {} of {})", attempt->get<std::int64_t>(),
                         most->get<std::int64_t>());
  }
  return login_fault(std::move(cause), self_id);
}

bool session_not_found(std::string_view out, std::string_view err) {
  // Plain text search in both streams, without parsing. The quotes in the last pattern make it
  // match a whole JSON string and not a longer word.
  constexpr std::string_view kText = "No conversation found with session ID";
  return err.find(kText) != std::string_view::npos || out.find(kText) != std::string_view::npos ||
         out.find("\"resume_target_not_found\"") != std::string_view::npos;
}

fs::path first_turn_path(std::string_view psyche_id) {
  return kivery::perch_dir(psyche_id) / kFileName;
}

Status write_first_turn(std::string_view psyche_id, const FirstTurn& turn) {
  nlohmann::ordered_json doc;
  // Only the blocked state carries texts; a fault set beside another state is not written. Blocked
  // without a fault stores two empty strings, which read_first_turn gives back as a fault with
  // empty texts.
  switch (turn.state) {
    case FirstTurn::State::Running:
      doc["state"] = "running";
      break;
    case FirstTurn::State::Ended:
      doc["state"] = "ended";
      break;
    case FirstTurn::State::Blocked:
      doc["state"] = "blocked";
      doc["cause"] = turn.fault ? turn.fault->cause : "";
      doc["advice"] = turn.fault ? turn.fault->advice : "";
      break;
  }
  // A perch whose directory went (cleared by hand) still gets its report;
  // a directory that is a link or another user's gets none.
  if (auto st = kivery::ensure_perch_dir(kivery::perch_dir(psyche_id)); !st.ok()) return st;
  return kivery::atomic_write_string(
      first_turn_path(psyche_id),
      doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

std::optional<FirstTurn> read_first_turn(std::string_view psyche_id) {
  const auto text = file_read::read_file(first_turn_path(psyche_id));
  if (!text) return std::nullopt;
  const auto doc = json_read::parse_strict(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  const std::string state = doc->value("state", "");
  FirstTurn turn;
  if (state == "running") {
    turn.state = FirstTurn::State::Running;
  } else if (state == "ended") {
    turn.state = FirstTurn::State::Ended;
  } else if (state == "blocked") {
    turn.state = FirstTurn::State::Blocked;
    turn.fault = TurnFault{doc->value("cause", ""), doc->value("advice", "")};
  } else {
    // A state word that write_first_turn does not write counts as no report, like a file that is
    // missing or does not parse.
    return std::nullopt;
  }
  return turn;
}

void clear_first_turn(std::string_view psyche_id) {
  // With an error code, remove does not throw on a file system error. An absent file is no error,
  // and other failures are dropped.
  std::error_code ec;
  fs::remove(first_turn_path(psyche_id), ec);
}

std::filesystem::path start_lock_path(std::string_view self_id) {
  // Lies in the status directory, not in the perch, and goes by self_id, not psyche_id: ada gives
  // ".start-ada.lock".
  return kivery::status_dir() / (".start-" + std::string(self_id) + ".lock");
}

}  // namespace common::turn_fault
