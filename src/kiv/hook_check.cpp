#include "kiv/hook_check.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <vector>

#include "common/core/env.h"
#include "common/core/hook_road.h"
#include "common/home/kivery.h"
#include "common/ids/id_validate.h"
#include "common/ids/session_id.h"
#include "common/messaging/hook_output.h"
#include "common/messaging/registry.h"
#include "common/messaging/spool.h"
#include "common/messaging/sqlite_db.h"
#include "common/platform/process.h"
#include "common/session/session_perch.h"
#include "common/text/json_write.h"
#include "kiv/echo_commune.h"
#include "kiv/event_envelope.h"
#include "kiv/hook_input.h"

namespace kiv::hook_check {

namespace fs = std::filesystem;
namespace hook_output = common::hook_output;
namespace perch_lookup = common::session_perch;

KIV_HOOK_ROAD std::string hook_event_output(std::string_view event_name, std::string_view block) {
  std::string fast = R"({"hookSpecificOutput":{"hookEventName":)";
  if (common::json_write::append_string(fast, event_name)) {
    fast += R"(,"additionalContext":)";
    if (common::json_write::append_string(fast, block)) {
      fast += "}}";
      return fast;
    }
  }
  // Text that is not valid UTF-8 goes through the library, which replaces
  // what is invalid.
  nlohmann::ordered_json specific;
  specific["hookEventName"] = std::string(event_name);
  specific["additionalContext"] = std::string(block);
  nlohmann::ordered_json out;
  out["hookSpecificOutput"] = std::move(specific);
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string pre_tool_use_output(std::string_view block) {
  return hook_event_output("PreToolUse", block);
}

KIV_HOOK_ROAD std::string session_start_output_line(std::string_view block) {
  try {
    return hook_event_output("SessionStart", block) + "\n";
  } catch (const std::exception&) {
    return std::string(SESSION_START_FALLBACK_LINE) + "\n";
  }
}

KIV_HOOK_ROAD bool write_stdout(std::string_view text) {
  const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  return std::fflush(stdout) == 0 && written;
}

KIV_HOOK_ROAD std::optional<std::string> session_perch(const std::optional<std::string>& session) {
  if (session && common::session_id::is_valid_session_id(*session)) {
    return perch_lookup::find_perch_by_session(*session);
  }
  return perch_lookup::find_perch_by_parent_pid();
}

KIV_HOOK_ROAD int run_hook_check(const cli::Commands::HookCheck& /*args*/) {
  const auto input = hook_input::parse(hook_input::read_capped());
  // A `claude` run of ours (a psyche turn, the echo commune's model) has
  // no perch and takes no messages.
  if (common::env::get_non_empty(echo_commune::ECHO_COMMUNE_ENV)) return 0;
  // A subagent's calls carry the session's id, but what it is shown never
  // reaches the main agent, which owns the perch: the messages wait.
  if (hook_input::is_subagent_call(input)) return 0;
  const auto perch = session_perch(hook_input::session_id(input));
  if (!perch || !common::id_validate::validate_agent_id(*perch).ok()) return 0;
  return show_pending_messages(*perch, "PreToolUse", "hook-check");
}

namespace {

// Whether a poll serves `perch` now: its registered listener's process runs.
bool perch_poll_running(const std::string& perch) {
  const auto pid = common::registry::lookup_pid(perch, common::kivery::kivery_dir());
  return pid && common::process::is_alive(*pid);
}

}  // namespace

KIV_HOOK_ROAD int show_pending_messages(const std::string& perch, std::string_view event_name,
                                        std::string_view command) {
  const std::string cmd(command);

  // The messages are claimed for this process first (a poll draining at
  // the same moment then passes over them), the block is written with no
  // lock held, and what it showed is marked after: a message is never marked
  // without having reached Claude. The claim and the mark each wait a short
  // while for the spool's lock, so the hook returns within about a second
  // whatever holds it: a claim that cannot be had shows nothing this time,
  // and a mark that cannot be had is recorded for the next reader instead.
  enum class Output { None, Written, Failed } output = Output::None;
  //
  // Only what one block can hold is read and claimed: a backlog left by a
  // long time offline costs each call no more than one block does, and the
  // rest is counted in the block's note.
  common::spool::ShowStep failed_at = common::spool::ShowStep::Read;
  auto marked = common::spool::show_pending_within(
      perch, common::kivery::kivery_dir(),
      [&output, &perch, event_name](const std::vector<common::spool::SpoolRow>& rows,
                                    std::size_t behind) -> common::Result<common::spool::Shown> {
        std::vector<hook_output::MessagePair> pairs;
        pairs.reserve(rows.size());
        for (const auto& row : rows) {
          // The same split a drain's delivery text gets, so an anonymous
          // body that itself starts with a reply-to line reads the same on
          // both roads (and a malformed sender there stays part of the body).
          auto delivery =
              poll::split_delivery(common::spool::delivery_text(row.from_id, row.body), false);
          pairs.push_back({std::move(delivery.from), std::move(delivery.body)});
        }
        const hook_output::HookBlock block = hook_output::build_hook_block(pairs, behind);
        // A message no block can hold is announced once, and left for a
        // poll to print whole. The notices keep within the block's bound
        // too: those that do not fit are announced at a later call.
        std::string context = block.text;
        std::vector<std::size_t> announced;
        std::optional<bool> poll_running;
        for (std::size_t i : block.too_long) {
          if (!poll_running) poll_running = perch_poll_running(perch);
          const std::string notice = hook_output::too_long_notice(
              pairs[i].from, pairs[i].body.size(), perch, *poll_running);
          const std::size_t grown = context.size() + (context.empty() ? 0 : 1) + notice.size();
          if (grown > hook_output::MAX_HOOK_BLOCK_BYTES) break;
          if (!context.empty()) context += '\n';
          context += notice;
          announced.push_back(i);
        }
        common::spool::Shown shown;
        if (context.empty()) return shown;
        const std::string out = hook_event_output(event_name, context) + "\n";
        if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() ||
            std::fflush(stdout) != 0) {
          output = Output::Failed;
          return common::Error{"cannot write the hook output"};
        }
        output = Output::Written;
        for (std::size_t i : block.shown) shown.shown.push_back(rows[i].id);
        for (std::size_t i : announced) shown.announced.push_back(rows[i].id);
        return shown;
      },
      hook_output::MAX_HOOK_BLOCK_BYTES, common::spool::HOOK_WAITS, &failed_at);
  if (!marked.ok()) {
    // Another process holds the spool (a stopped poll, an inspecting
    // client): nothing was shown, and the messages wait for the next call.
    // An error here would greet every tool call.
    if (output == Output::None && !marked.ok() && marked.error_value().is_busy()) return 0;
    if (output == Output::Failed) {
      std::fprintf(stderr, "kiv: %s: cannot write the hook output\n", cmd.c_str());
      return 1;
    }
    if (output == Output::None) {
      // A spool that can be read may still refuse the claim's write (a
      // full disk): the user is told which of the two failed.
      const char* step = failed_at == common::spool::ShowStep::Claim
                             ? "cannot claim the messages waiting in the spool of"
                             : "cannot read the spool of";
      std::string why = marked.error();
      const fs::path dir = common::kivery::perch_dir(perch);
      if (why.find(dir.string()) == std::string::npos) {
        why += " (spool " + (dir / common::spool::SPOOL_FILE).string() + ")";
      }
      std::fprintf(stderr, "kiv: %s: %s '%s': %s\n", cmd.c_str(), step, perch.c_str(), why.c_str());
      return 1;
    }
    // The block is out; a non-zero status would keep Claude Code from
    // reading it, so only warn.
    std::fprintf(stderr, "kiv: %s: cannot mark messages delivered for '%s': %s\n", cmd.c_str(),
                 perch.c_str(), marked.error().c_str());
  }
  return 0;
}

}  // namespace kiv::hook_check
