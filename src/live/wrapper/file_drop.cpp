#include "live/wrapper/file_drop.h"

#include <fmt/core.h>

#include <algorithm>
#include <exception>
#include <system_error>

#include "common/home/kivery.h"
#include "common/home/perch.h"
#include "common/messaging/event_escape.h"
#include "common/messaging/spool.h"
#include "common/platform/folder_handle.h"
#include "common/platform/os_error.h"
#include "common/platform/regular_file.h"
#include "common/project/project_file.h"
#include "common/text/time.h"
#include "common/text/utf8.h"
#include "kiv/drop_claim.h"
#include "kiv/event_envelope.h"
#include "kiv/file_drop.h"
#include "kiv/send.h"
#include "live/signoff.h"
#include "live/wrapper/input_files.h"
#include "live/wrapper/lifecycle.h"
#include "live/wrapper/turn_decision.h"

namespace live::wrapper {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAnnouncementTag = "<event type=\"file_drop\"";
constexpr std::string_view kClosingTag = "</event>";

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Why `path` is not this agent's drop file of `kind`, or nothing when it
// is: an absolute path without "." or ".." parts, named exactly
// <self_id>-<kind>.md, in a directory named ".claude".
std::optional<std::string> refuse_path(const WrapperState& state, const std::string& kind,
                                       const fs::path& path) {
  if (!path.is_absolute() || path.lexically_normal() != path) {
    return std::string("not an absolute, normal path");
  }
  if (path.filename() != kiv::poll::drop_file_name(state.self_id, kind)) {
    return fmt::format("not named {}", kiv::poll::drop_file_name(state.self_id, kind));
  }
  if (path.parent_path().filename() != kiv::poll::DROP_DIR_NAME)
    return std::string("not in a .claude directory");
  return std::nullopt;
}

// Writes the failed drops (input_files.h); a failure is logged, and the
// count is then kept in memory only.
void keep_failed_drops(const WrapperState& state) {
  if (auto saved = save_failed_drops(state.psyche_id, state.failed_drops); !saved.ok()) {
    log(state, fmt::format("[FILE-DROP] {} not written: {}",
                           failed_drops_path(state.psyche_id).filename().string(), saved.error()));
  }
}

// Tells the Self that its drop at `path` waits, untried, after `turns`
// failed turns, until its text changes.
void tell_self_of_waiting_drop(const WrapperState& state, const std::string& path,
                               std::uint32_t turns) {
  const std::string note = fmt::format(
      "The psyche of '{}' could not take your drop {}: its turn failed {} time(s). It waits, "
      "untouched, and is tried again once its text changes.",
      state.self_id, path, turns);
  try {
    (void)kiv::send::deliver_body(state.self_id, state.psyche_id, note);
  } catch (const std::exception&) {
  }
  log(state, fmt::format("[FILE-DROP] told the Self that kind=commune path={} waits", path));
}

}  // namespace

FileDropOutcome handle_file_drop_arm(FileDropDispatcher& dispatcher, std::string_view message) {
  if (ascii_lower(message).find(kAnnouncementTag) == std::string::npos) {
    return FileDropOutcome::Miss;
  }
  dispatcher.log_line("[FILE-DROP] received file_drop control message");
  const auto drop = parse_file_drop_event(message);
  if (!drop) {
    dispatcher.log_line(fmt::format(
        "[FILE-DROP] payload parse failed (body_len={}); falling through to MSG dispatch",
        message.size()));
    return FileDropOutcome::Miss;
  }
  dispatcher.log_line(
      fmt::format("[FILE-DROP] dispatching: kind={} path={}", drop->kind, drop->path));
  return dispatcher.dispatch_drop(drop->kind, drop->path);
}

std::optional<FileDropEvent> parse_file_drop_event(std::string_view message) {
  const std::string lower = ascii_lower(message);
  const std::size_t start = lower.find(kAnnouncementTag);
  if (start == std::string::npos) return std::nullopt;
  const std::size_t end = lower.find(kClosingTag, start);
  if (end == std::string::npos) return std::nullopt;
  const std::string_view header = message.substr(start, end - start);
  auto kind = extract_attr_value(header, "kind");
  if (!kind) return std::nullopt;
  auto path = extract_attr_value(header, "path");
  if (!path) return std::nullopt;
  if (*kind != "commune" && *kind != "signoff") return std::nullopt;
  std::string suffix = "-";
  suffix.append(*kind).append(".md");
  if (!path->ends_with(suffix)) return std::nullopt;
  if (path->find("/.claude/") == std::string::npos) return std::nullopt;
  return FileDropEvent{std::move(*kind), std::move(*path)};
}

std::optional<std::string> extract_attr_value(std::string_view header, std::string_view name) {
  const std::string opener = std::string(name) + "=\"";
  const std::size_t at = header.find(opener);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t begin = at + opener.size();
  const std::size_t close = header.find('"', begin);
  if (close == std::string_view::npos || close == begin) return std::nullopt;
  return common::event_attr_unescape(header.substr(begin, close - begin));
}

std::string compose_commune_payload(std::string_view timestamp, const common::git::Stamp& stamp,
                                    std::string_view body) {
  return fmt::format("<EVENT type=\"commune\" timestamp=\"{}\"{}>{}</EVENT>", timestamp,
                     common::git::event_attrs(stamp), common::event_body_escape(body));
}

namespace {

// One drop being consumed: as it was announced, and the folder it is in,
// opened once, with its file's name there.
struct Drop {
  const std::string& kind;
  const std::string& path;
  bool signoff;
  const common::folder_handle::Folder& folder;
  std::string name;
};

// Why another user wrote the drop, or could have, or nothing (empty).
std::string ownership_refusal(const common::folder_handle::Folder& folder,
                              const std::string& name) {
  if (std::string why = common::project_file::folder_refusal(folder); !why.empty()) {
    return fmt::format("folder {}: {}", folder.path().string(), why);
  }
  if (std::string why = common::project_file::file_refusal(folder, name); !why.empty()) {
    return "file: " + why;
  }
  return {};
}

// The folder of the agent's own drop at `path`, opened once: every look,
// claim, read and removal goes through it, so one swapped for a link after
// the checks is never acted on. Nothing, logged, when the path is not the
// agent's drop of `kind`, the folder is gone or cannot be opened, or the
// drop is not the agent's own: that one is left where it is, unclaimed.
std::optional<common::folder_handle::Folder> open_own_drop(const WrapperState& state,
                                                           const std::string& kind,
                                                           const std::string& path) {
  const fs::path drop(path);
  if (const auto refused = refuse_path(state, kind, drop)) {
    log(state,
        fmt::format("[FILE-DROP] refused kind={} path={} ({}); retaining", kind, path, *refused));
    return std::nullopt;
  }
  auto opened = common::folder_handle::Folder::open(drop.parent_path());
  if (!opened.ok()) {
    if (opened.error().gone) {
      log(state, fmt::format("[FILE-DROP] dropped kind={} path={} (file gone)", kind, path));
    } else {
      log(state, fmt::format("[FILE-DROP] refused kind={} path={} (folder {}: {}); left alone",
                             kind, path, drop.parent_path().string(), opened.error().message));
    }
    return std::nullopt;
  }
  if (const std::string why = ownership_refusal(*opened, drop.filename().string()); !why.empty()) {
    log(state,
        fmt::format("[FILE-DROP] refused kind={} path={} ({}); left alone", kind, path, why));
    return std::nullopt;
  }
  return std::move(*opened);
}

// A commune whose turns keep failing stays on disk, untouched (so not
// announced again), until its text changes: a drop put back is announced
// again at once, and without a bound a psyche that cannot answer would be
// asked again and again. The record outlives the wrapper. True, logged,
// when the drop is such a commune and its text is the one that failed.
bool kept_untried(WrapperState& state, const Drop& drop) {
  if (!state.failed_drops_loaded) {
    state.failed_drops_loaded = true;
    if (auto kept = load_failed_drops(state.psyche_id)) state.failed_drops = std::move(*kept);
  }
  const auto failed = state.failed_drops.find(drop.path);
  if (drop.signoff || failed == state.failed_drops.end() ||
      failed->second.turns < MAX_TURN_ATTEMPTS) {
    return false;
  }
  const auto now = drop.folder.read(drop.name, MAX_DROP_BYTES);
  if (!now.ok() || now->bytes != failed->second.text) return false;
  log(state, fmt::format("[FILE-DROP] kept kind={} path={} untried: its turn failed {} "
                         "time(s); it is tried again once its text changes",
                         drop.kind, drop.path, failed->second.turns));
  return true;
}

// Claims the drop before it is read, so no other consumer takes the same
// one. Nothing when it could not be: a drop gone is logged; any other
// failure is the loop's to hold on (TurnRecord::claim_failed), for the
// claim is the drop's record that it is being run, and without it the turn
// does not run.
std::optional<kiv::drop_claim::Claim> claim_drop(WrapperState& state, const Drop& drop) {
  auto claim = kiv::drop_claim::claim(drop.folder, drop.name);
  if (claim.ok()) return *claim;
  if (claim.error().gone) {
    log(state,
        fmt::format("[FILE-DROP] dropped kind={} path={} (file gone)", drop.kind, drop.path));
  } else {
    state.turn.claim_failed =
        fmt::format("the drop {} could not be claimed: {}", drop.path, claim.error().message);
  }
  return std::nullopt;
}

// The claimed drop's text. Nothing, its claim released and the failure
// logged, when it cannot be read, is not the agent's own file, or is not
// UTF-8.
std::optional<std::string> read_claimed(const WrapperState& state, const Drop& drop,
                                        const kiv::drop_claim::Claim& claimed) {
  const auto read_failed = [&](std::string_view err) -> std::optional<std::string> {
    (void)kiv::drop_claim::release(drop.folder, claimed);
    log(state, fmt::format("[FILE-DROP] read failed kind={} path={} err={}; retaining", drop.kind,
                           drop.path, err));
    return std::nullopt;
  };
  auto file = drop.folder.read(claimed.claimed, MAX_DROP_BYTES);
  if (!file.ok()) return read_failed(file.error());
  if (const std::string why = common::project_file::file_refusal(*file); !why.empty()) {
    return read_failed(why);
  }
  if (!common::utf8::is_valid(file->bytes)) return read_failed("not valid UTF-8");
  return std::move(file->bytes);
}

// The drop's turn went well (or it was a signoff's final turn): it leaves
// the failed drops and its file goes.
void consume_drop(WrapperState& state, const Drop& drop, const kiv::drop_claim::Claim& claimed) {
  state.failed_drops.erase(drop.path);
  keep_failed_drops(state);
  if (const std::error_code ec = drop.folder.remove(claimed.claimed);
      !ec || ec == std::errc::no_such_file_or_directory) {
    log(state, fmt::format("[FILE-DROP] consumed kind={} path={} (deleted)", drop.kind, drop.path));
  } else {
    // Left claimed, the next start would take it back and run it again:
    // its deletion is owed before anything new is taken. The claim's name
    // is this wrapper's alone, so the retry may name it by path.
    state.turn.owed.drop_files.push_back(drop.folder.path() / claimed.claimed);
    log(state, fmt::format("[FILE-DROP] consumed kind={} path={} delete-failed err={}; tried "
                           "again before anything new is taken",
                           drop.kind, drop.path, common::os_error::describe_errno(ec.value())));
  }
}

// The drop's turn did not go well: it goes back under its name, its failed
// turns counted as `decision` says.
void retain_drop(WrapperState& state, const Drop& drop, const kiv::drop_claim::Claim& claimed,
                 FailedDrop& failed, const TurnDecision& decision, std::int32_t exit_code) {
  failed.turns = decision.attempts;
  const bool back = kiv::drop_claim::release(drop.folder, claimed);
  log(state, fmt::format("[FILE-DROP] retained kind={} path={} exit={} (will retry on next "
                         "consume)",
                         drop.kind, drop.path, exit_code));
  if (!back) {
    log(state, fmt::format("[FILE-DROP] a newer drop holds the name; the retained text stays "
                           "at {}",
                           (drop.folder.path() / claimed.claimed).string()));
  }
  if (decision.next == NextStep::DropWithNote && !failed.told) {
    // The drop waits, untouched, until its text changes: the Self hears
    // of it once, so that it can write the drop again.
    failed.told = true;
    tell_self_of_waiting_drop(state, drop.path, failed.turns);
  }
  keep_failed_drops(state);
}

// A signoff's text is the final commune, even when it is empty; the final
// turn keeps its input itself until a turn on it went well. One stopped
// before it could keep it leaves the drop in its file. Either way the loop
// ends.
FileDropOutcome final_turn_on_drop(WrapperState& state, const Drop& drop,
                                   const kiv::drop_claim::Claim& claimed,
                                   const std::string& payload, const TurnSettings& settings) {
  if (final_session(state, payload, settings) == FinalEnd::NotRecorded) {
    (void)kiv::drop_claim::release(drop.folder, claimed);
    log(state, fmt::format("[FILE-DROP] retained kind={} path={}: its final turn's record "
                           "could not be written",
                           drop.kind, drop.path));
    return FileDropOutcome::BreakLoop;
  }
  consume_drop(state, drop, claimed);
  return FileDropOutcome::BreakLoop;
}

// A commune's turn, judged like every turn (turn_decision.h): a stop or a
// fault does not count against the drop, and a fault has the loop hold.
FileDropOutcome commune_turn_on_drop(WrapperState& state, const Drop& drop,
                                     const kiv::drop_claim::Claim& claimed, FailedDrop& failed,
                                     const std::string& payload, const TurnSettings& settings) {
  const TurnEnd end = resume_session_with_exit(state, payload, settings).second;
  const TurnDecision decision =
      decide_turn(TurnKind::Drop, failed.turns, ending_of(end, settings.stop()));
  if (decision.next == NextStep::HoldForFault) {
    state.turn.drop_fault = end.fault;
  } else {
    state.turn.fault = FaultHold{};
  }
  if (decision.next == NextStep::Done) {
    consume_drop(state, drop, claimed);
  } else {
    retain_drop(state, drop, claimed, failed, decision, end.exit_code);
  }
  return FileDropOutcome::Continue;
}

}  // namespace

FileDropOutcome process_file_drop(WrapperState& state, const std::string& kind,
                                  const std::string& path, const TurnSettings& settings) {
  const bool signoff = kind == "signoff";
  if (!signoff && kind != "commune") {
    log(state, fmt::format("[FILE-DROP] unexpected kind={} path={}; retaining", kind, path));
    return FileDropOutcome::Continue;
  }
  const auto folder = open_own_drop(state, kind, path);
  if (!folder) return FileDropOutcome::Continue;
  const Drop drop{kind, path, signoff, *folder, fs::path(path).filename().string()};
  if (kept_untried(state, drop)) return FileDropOutcome::Continue;
  const auto claimed = claim_drop(state, drop);
  if (!claimed) return FileDropOutcome::Continue;
  const auto text = read_claimed(state, drop, *claimed);
  if (!text) return FileDropOutcome::Continue;

  const std::string timestamp = common::time::format_timestamp();
  const common::git::Stamp stamp = common::git::stamp();
  auto& failed = state.failed_drops[path];
  if (failed.text != *text) failed = {*text, 0, false};
  if (signoff) {
    return final_turn_on_drop(state, drop, *claimed,
                              live::signoff::compose_init_signoff_payload(timestamp, stamp, *text),
                              settings);
  }
  return commune_turn_on_drop(state, drop, *claimed, failed,
                              compose_commune_payload(timestamp, stamp, *text), settings);
}

void take_back_abandoned_drops(const WrapperState& state) {
  const auto self = common::kivery::read_info(state.self_id);
  if (!self || !self->cwd) return;
  const fs::path project(*self->cwd);
  const auto folder = common::folder_handle::Folder::open(kiv::poll::drop_dir(project));
  if (!folder.ok()) return;
  const auto back = kiv::drop_claim::recover_abandoned(*folder, state.self_id);
  if (back.empty()) return;
  for (const auto& drop : kiv::poll::scan_drop_files(*folder, project, state.self_id)) {
    const bool taken_back = std::any_of(back.begin(), back.end(), [&](const std::string& name) {
      return name == kiv::poll::drop_file_name(state.self_id, drop.kind);
    });
    if (!taken_back) continue;
    // As the Self's poll announces it; a second announcement from it finds
    // the file consumed and does nothing.
    const auto queued = common::spool::spool_message(
        state.psyche_id, state.self_id,
        kiv::poll::compose_file_drop_event(drop.kind, drop.path, state.self_id),
        common::kivery::kivery_dir());
    log(state, fmt::format("[FILE-DROP] took back kind={} path={} from a consumer that died "
                           "holding it; {}",
                           drop.kind, drop.path,
                           queued.ok() ? "announced again" : "not announced: " + queued.error()));
  }
}

FileDropOutcome WrapperFileDropDispatcher::dispatch_drop(const std::string& kind,
                                                         const std::string& path) {
  return process_file_drop(state_, kind, path, settings_);
}

void WrapperFileDropDispatcher::log_line(const std::string& text) { log(state_, text); }

}  // namespace live::wrapper
