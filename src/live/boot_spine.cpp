#include "live/boot_spine.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <thread>

#include "common/home/kivery.h"
#include "common/home/perch.h"
#include "common/home/types.h"
#include "common/ids/id_validate.h"
#include "common/messaging/registry.h"
#include "common/platform/append_file.h"
#include "common/platform/file_lock.h"
#include "common/platform/private_fs.h"
#include "common/platform/process.h"
#include "common/platform/spawn.h"
#include "common/text/time.h"
#include "common/text/utf8.h"
#include "common/wrapper_shared/wrapper_log.h"
#include "live/command_output.h"
#include "live/start.h"
#include "live/wrapper_finder.h"

namespace live::boot_spine {

namespace {

// Unicode White_Space, so that any blank a sender's tooling leaves around the
// id (a carriage return, a no-break space) is trimmed rather than read as
// part of it.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point of the well-formed sequence of `length` bytes at `s[i]`.
char32_t decode(std::string_view s, std::size_t i, std::size_t length) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[i + k]); };
  if (length == 1) return byte(0);
  char32_t c = byte(0) & (0xFF >> (length + 1));
  for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (byte(k) & 0x3F);
  return c;
}

// `s` without white space at either end. A byte that starts no well-formed
// sequence counts as a character that is not white space.
std::string_view trim(std::string_view s) {
  std::size_t first = s.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t length = common::utf8::sequence_length(s, i);
    const std::size_t step = length == 0 ? 1 : length;
    if (length == 0 || !is_white_space(decode(s, i, length))) {
      if (first == s.size()) first = i;
      end = i + step;
    }
    i += step;
  }
  return first == s.size() ? std::string_view() : s.substr(first, end - first);
}

bool is_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

using common::types::InfoJson;
using common::types::PerchState;
using common::types::PidValue;

// How long boot-spine waits for a new Spine to serve its perch, and how
// often it looks.
constexpr std::chrono::milliseconds kServeWait{3000};
constexpr std::chrono::milliseconds kServePoll{20};

using live::command_output::write_all;

int fail(const std::string& message) {
  write_all(stderr, message + "\n");
  return 1;
}

std::filesystem::path log_in(std::string_view id, std::string_view name) {
  // Made private (or refused) before the wrappers start: see run_boot_spine.
  (void)common::wrapper_log::ensure_log_dir(id);
  return common::wrapper_log::log_dir(id) / std::string(name);
}

// The reason perch `id` may not be taken for a perch of `state`: it exists
// as a perch of another kind, up or not (say a user's agent, whose record,
// history and queued messages are its own). Only a stopped Spine's own
// perches are taken again.
std::optional<std::string> taken_as_other(const std::string& id, PerchState state) {
  const auto record = common::kivery::read_info(id);
  if (!record || record->state == state) return std::nullopt;
  const bool up = common::kivery::is_perch_online(id);
  return "perch '" + id + "' is a " + std::string(common::types::to_text(record->state)) +
         " perch (" + (up ? "online" : "offline") + "), not a Spine's; choose another id";
}

common::Status set_up_perch(const std::string& id, PerchState state) {
  InfoJson info =
      InfoJson::create(id, "listen", common::process::current_pid(),
                       common::kivery::generate_session_id(), state, std::nullopt, std::nullopt);
  // No poll serves these perches: the Spine reads its own in process.
  info.pid = PidValue::text("BUSY");
  if (auto st = common::kivery::write_info(id, info); !st.ok()) {
    return common::Status::failure("cannot write the record of '" + id + "': " + st.error());
  }
  return common::kivery::write_ready_file(id);
}

void take_down(const std::string& id) {
  common::kivery::soft_stop_perch(common::kivery::perch_dir(id), id);
}

}  // namespace

std::optional<std::string_view> extract_psyche_dead_id(std::string_view text) {
  const std::size_t at = text.find(PSYCHE_DEAD_MARKER);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + PSYCHE_DEAD_MARKER.size());
  rest = rest.substr(0, rest.find_first_of("<\n"));
  const std::string_view id = trim(rest);
  if (id.empty()) return std::nullopt;
  for (const char c : id) {
    if (!is_id_char(c)) return std::nullopt;
  }
  return id;
}

std::string touch_id_for(std::string_view spine_id) {
  return std::string(spine_id) + std::string(TOUCH_SUFFIX);
}

common::Status check_pair(std::string_view spine_id, std::string_view touch_id) {
  if (auto check = common::id_validate::validate_agent_id(spine_id); !check.ok()) {
    return check.status();
  }
  if (auto check = common::id_validate::validate_agent_id(touch_id); !check.ok()) {
    return check.status();
  }
  if (spine_id == touch_id) {
    return common::Status::failure("the Spine and the Touch need two different perch ids");
  }
  return common::Status::success();
}

std::filesystem::path spine_log_path(std::string_view spine_id) {
  return log_in(spine_id, "spine.log");
}

std::filesystem::path touch_log_path(std::string_view touch_id) {
  return log_in(touch_id, "touch.log");
}

void log_line(const std::filesystem::path& log, std::string_view message) {
  std::string line(1, '[');
  line.append(common::time::format_timestamp()).append("] ").append(message).push_back('\n');
  (void)common::append_file::append_private(log, line);
}

int run_boot_spine(const cli::LiveCommands::BootSpine& args) {
  const std::string& id = args.id;
  if (!common::id_validate::validate_agent_id(id).ok()) return fail("INVALID_ID:" + id);
  if (id.size() > MAX_SPINE_ID_LEN) {
    return fail("INVALID_ID:" + id + " (at most " + std::to_string(MAX_SPINE_ID_LEN) +
                " characters, so that its Touch '" + touch_id_for(id) +
                "' stays a valid agent id)");
  }
  const std::string touch_id = touch_id_for(id);
  // Refused before anything is written, the lock included.
  for (const auto& [perch, state] :
       {std::pair{id, PerchState::Spine}, std::pair{touch_id, PerchState::Touch}}) {
    if (auto reason = taken_as_other(perch, state)) return fail("kiv: live boot-spine: " + *reason);
  }
  // The Spine and its Touch run detached and log to these folders: a folder
  // that is not ours alone is refused here, where the user reads it.
  for (const std::string& logger : {id, touch_id}) {
    if (auto st = common::wrapper_log::ensure_log_dir(logger); !st.ok()) {
      return fail("kiv: live boot-spine: " + st.error());
    }
  }

  // Two boot-spines of one id take turns; the second finds the first one's
  // Spine running.
  auto lock = common::file_lock::FileLock::acquire(common::kivery::status_dir() /
                                                   (".spine-" + id + ".lock"));
  if (!lock.ok()) {
    return fail("kiv: live boot-spine: cannot lock the start of '" + id + "': " + lock.error());
  }
  if (const auto running = wrapper_finder::find_command(SPINE_WRAPPER_COMMAND, id);
      !running.empty()) {
    return fail("kiv: live boot-spine: the Spine '" + id + "' is already running (process " +
                std::to_string(running.front()) + ")");
  }
  for (const auto& [perch, state] :
       {std::pair{id, PerchState::Spine}, std::pair{touch_id, PerchState::Touch}}) {
    if (auto st = set_up_perch(perch, state); !st.ok()) {
      take_down(id);
      take_down(touch_id);
      return fail("kiv: live boot-spine: " + st.error());
    }
  }

  const auto exe = common::process::self_exe();
  if (!exe) {
    take_down(id);
    take_down(touch_id);
    return fail("kiv: live boot-spine: cannot find our own executable to start the Spine");
  }
  const std::filesystem::path log = spine_log_path(id);
  auto spawned = common::spawn::spawn_detached_no_inherit(
      *exe, {std::string(SPINE_WRAPPER_COMMAND), id, touch_id}, start::wrapper_environment());
  if (!spawned.ok()) {
    take_down(id);
    take_down(touch_id);
    return fail("kiv: live boot-spine: cannot start the Spine '" + id + "': " + spawned.error());
  }
  const std::uint32_t pid = *spawned;

  // The Spine serves its perch once its listener is registered; one that
  // ends first has said why in its log.
  const std::filesystem::path kdir = common::kivery::kivery_dir();
  const auto deadline = std::chrono::steady_clock::now() + kServeWait;
  while (common::registry::lookup_pid(id, kdir) != pid) {
    if (!common::process::is_alive(pid)) {
      take_down(id);
      take_down(touch_id);
      return fail("kiv: live boot-spine: the Spine '" + id + "' (process " + std::to_string(pid) +
                  ") ended right after its start; its log: " + log.string());
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kServePoll);
  }
  write_all(stdout, "Started the Spine '" + id + "' (process " + std::to_string(pid) +
                        ") with its Touch '" + touch_id + "'; log: " + log.string() + "\n");
  return std::ferror(stdout) ? 1 : 0;
}

}  // namespace live::boot_spine
