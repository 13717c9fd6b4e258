#include "support/kill_points.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "support/child_process.h"
#include "support/log_power_loss.h"
#include "support/syscall_names.h"
#include "support/test_seed.h"

namespace testing_support {

namespace fs = std::filesystem;

KillPointScope kill_point_scope() {
  const char* text = std::getenv(KILL_POINTS_ENV);
  if (text == nullptr || *text == '\0') return KillPointScope::Sample;
  const std::string_view value(text);
  if (value == "all") return KillPointScope::All;
  return value == "list" ? KillPointScope::List : KillPointScope::One;
}

std::optional<std::string> kill_point_asked() {
  if (kill_point_scope() != KillPointScope::One) return std::nullopt;
  return std::string(std::getenv(KILL_POINTS_ENV));
}

std::string point_kind(const std::string& name) {
  const auto hash = name.rfind('#');
  return hash == std::string::npos ? name : name.substr(0, hash);
}

bool is_move(const std::string& name) {
  static const std::vector<std::regex> sqlite(std::begin(SQLITE_ALIKE), std::end(SQLITE_ALIKE));
  for (const auto& own : sqlite) {
    if (std::regex_match(name, own)) return false;
  }
  // who:call:target#occurrence; the program's name holds no colon.
  const auto first = name.find(':');
  const auto second = first == std::string::npos ? first : name.find(':', first + 1);
  if (second == std::string::npos) return false;
  const std::string call = name.substr(first + 1, second - first - 1);
  const std::string target = point_kind(name.substr(second + 1));
  static const std::set<std::string> moves = {
      "unlink", "unlinkat", "rmdir",  "rename", "renameat", "renameat2", "link",    "linkat",
      "kill",   "tkill",    "tgkill", "open",   "openat",   "creat",     "truncate"};
  return moves.count(call) != 0 || target == "tcp" || target == "socket" || target == "pipe" ||
         target == "<stdout>";
}

std::vector<std::string> sample_kill_points(const std::vector<std::string>& points,
                                            std::uint32_t seed) {
  std::map<std::string, std::vector<std::size_t>> kinds;
  for (std::size_t i = 0; i < points.size(); ++i) kinds[point_kind(points[i])].push_back(i);
  std::set<std::size_t> chosen;
  // Every occurrence of a move: a window between two moves is often one
  // occurrence wide.
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (is_move(points[i])) chosen.insert(i);
  }
  for (const auto& [kind, at] : kinds) {
    // The kind's own hash moves each kind's choice apart from the others'.
    const auto h = static_cast<std::uint32_t>(std::hash<std::string>{}(kind));
    chosen.insert(at[(seed ^ h) * 2654435761U % at.size()]);
  }
  std::vector<std::string> ks;
  for (const std::size_t i : chosen) ks.push_back(points[i]);
  return ks;
}

const char* point_mode_name(PointMode mode) {
  return mode == PointMode::Kill ? "Kill" : "FailingWrite";
}

void PrintTo(PointMode mode, std::ostream* os) { *os << point_mode_name(mode); }

namespace {

// The call of a point's name (who:call:target#n): its second field.
std::string call_of(const std::string& name) {
  const auto first = name.find(':');
  const auto second = first == std::string::npos ? first : name.find(':', first + 1);
  return second == std::string::npos ? std::string() : name.substr(first + 1, second - first - 1);
}

constexpr std::string_view LASTING = "...";

}  // namespace

std::vector<int> fault_errors(const std::string& name) {
  // What takes room: a full disk or a file system out of inodes answers
  // these with ENOSPC. Any call on the file system may meet EIO.
  static const std::set<std::string> room = {
      "write",  "writev",   "pwrite64",  "pwritev", "fsync",   "fdatasync", "ftruncate",
      "rename", "renameat", "renameat2", "link",    "linkat",  "mkdir",     "mkdirat",
      "creat",  "truncate", "open",      "openat",  "open(c)", "openat(c)", "fallocate"};
  static const std::set<std::string> others = {"unlink",  "unlinkat",  "rmdir",
                                               "open(r)", "openat(r)", "utime",
                                               "utimes",  "utimensat", "futimesat"};
  const std::string call = call_of(name);
  if (room.count(call) != 0) return {ENOSPC, EIO};
  if (others.count(call) != 0) return {EIO};
  return {};
}

bool fault_lasts_into(const std::string& name, int error) {
  const auto errors = fault_errors(name);
  return std::find(errors.begin(), errors.end(), error) != errors.end();
}

std::string fault_point(const std::string& point, const WriteFault& fault) {
  return point + (fault.error == ENOSPC ? "+ENOSPC" : "+EIO") +
         (fault.persistent ? std::string(LASTING) : "");
}

std::optional<std::pair<std::string, WriteFault>> parse_fault_point(const std::string& name) {
  const auto plus = name.rfind('+');
  if (plus == std::string::npos) return std::nullopt;
  std::string suffix = name.substr(plus + 1);
  WriteFault fault;
  if (suffix.ends_with(LASTING)) {
    fault.persistent = true;
    suffix.resize(suffix.size() - LASTING.size());
  }
  if (suffix == "ENOSPC") {
    fault.error = ENOSPC;
  } else if (suffix == "EIO") {
    fault.error = EIO;
  } else {
    return std::nullopt;
  }
  return std::make_pair(name.substr(0, plus), fault);
}

std::vector<std::string> sample_fault_points(const std::vector<std::string>& points,
                                             std::uint32_t seed) {
  std::vector<std::string> faults;
  for (const auto& point : sample_kill_points(points, seed)) {
    const auto errors = fault_errors(point);
    if (errors.empty()) continue;
    const auto h =
        (static_cast<std::uint32_t>(std::hash<std::string>{}(point)) ^ seed) * 2654435761U;
    const int error = errors[(h >> 8) % errors.size()];
    faults.push_back(fault_point(point, {error, ((h >> 20) & 1U) != 0}));
  }
  return faults;
}

bool tells_of_fault(const std::string& err, int error) {
  std::vector<std::string> causes = {std::strerror(error)};
  if (error == ENOSPC) {
    causes.insert(causes.end(), {"no space left", "disk is full", "no inodes", "disk full"});
  } else {
    causes.insert(causes.end(), {"input/output error", "i/o error"});
  }
  static const std::regex file(R"(/|[A-Za-z0-9_-]\.[A-Za-z0-9]+)");
  std::istringstream in(err);
  std::string line;
  while (std::getline(in, line)) {
    std::string lower = line;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const bool cause = std::any_of(causes.begin(), causes.end(), [&](std::string c) {
      std::transform(c.begin(), c.end(), c.begin(),
                     [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
      return lower.find(c) != std::string::npos;
    });
    if (cause && std::regex_search(line, file)) return true;
  }
  return false;
}

bool told_of_fault(const TraceResult& run) {
  return run.fault.has_value() && run.status != 0 && tells_of_fault(run.err, run.fault->error);
}

void expect_done_or_told(const TraceResult& run) {
  if (run.killed) return;
  if (!run.fault) {
    EXPECT_EQ(run.status, 0) << run.err;
    return;
  }
  if (run.status == 0) return;
  EXPECT_TRUE(tells_of_fault(run.err, run.fault->error))
      << "the command failed (status " << run.status
      << ") and did not say so in a line naming the file and the cause ("
      << std::strerror(run.fault->error) << "); its standard error:\n"
      << run.err;
}

bool DuringRun::held() const {
  return fault && fault->persistent && failed && failed() >= 1 + HOLDING;
}

void DuringRun::clear_when_held(const std::function<bool()>& done) const {
  if (!fault || !fault->persistent) return;
  // A program that backs off between its tries may take a while to try
  // again; a minute and more on a loaded machine.
  eventually([&] { return held() || (done && done()) || (ended && ended()); },
             std::chrono::minutes(2));
  // A fault still to strike lasts from its point on, until the program
  // ends or the road clears it later.
  if (clear_fault && failed && failed() > 0) clear_fault();
}

namespace {

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string cmdline_of(pid_t pid) {
  std::string text = read_text("/proc/" + std::to_string(pid) + "/cmdline");
  std::replace(text.begin(), text.end(), '\0', ' ');
  return text;
}

bool hexish(char c) {
  return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f');
}

// `text` with every run of hex digits and dashes that holds a digit written
// as `*`: a pid, a counter, a uuid.
std::string starred(const std::string& text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = i;
    bool digit = false;
    while (j < text.size() && (hexish(text[j]) || text[j] == '-')) {
      digit = digit || std::isdigit(static_cast<unsigned char>(text[j]));
      ++j;
    }
    if (j > i && digit) {
      // A dash that ends a word ("x-psyche-1") is kept.
      std::size_t lead = i;
      while (lead < j && text[lead] == '-') out += text[lead++];
      out += '*';
      i = j;
    } else if (j > i) {
      out += text.substr(i, j - i);
      i = j;
    } else {
      out += text[i++];
    }
  }
  return out;
}

// `path` with the parts no two runs share written as `*`: the runs of hex
// that hold a digit, and what git names by content or at random (an
// object's folder, a temporary object).
std::string steady(const std::string& path) {
  static const std::regex object_dir("/objects/[0-9a-f]{2}(/|$)");
  static const std::regex temp_object("tmp_obj_[A-Za-z0-9]{6}");
  std::string text = std::regex_replace(path, object_dir, "/objects/*$1");
  text = std::regex_replace(text, temp_object, "tmp_obj_*");
  return starred(text);
}

}  // namespace

PointNamer::PointNamer(std::vector<std::pair<std::string, std::string>> places, PointMode mode)
    : places_(std::move(places)), mode_(mode) {}

std::string PointNamer::normalised(const std::string& path) const {
  for (const auto& [prefix, name] : places_) {
    if (prefix.empty()) continue;
    if (path == prefix) return name;
    if (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0 &&
        path[prefix.size()] == '/') {
      return name + steady(path.substr(prefix.size()));
    }
  }
  return steady(path);
}

std::string PointNamer::who(pid_t pid) const {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (args.size() < 3 && std::getline(in, arg, '\0')) args.push_back(arg);
  if (args.empty()) return "?";
  // The program by its image (a kiv that runs itself through /proc/self/exe
  // is still kiv).
  std::error_code ec;
  std::string name =
      fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).filename().string();
  if (ec || name.empty()) name = fs::path(args[0]).filename().string();
  if (name == "kiv" && args.size() > 1) {
    name += " " + args[1];
    if ((args[1] == "live" || args[1] == "alarm") && args.size() > 2) name += " " + args[2];
  }
  return name;
}

std::string PointNamer::fd_target(pid_t pid, int fd) const {
  std::error_code ec;
  std::string link =
      fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec).string();
  if (ec) return "fd";
  if (link.rfind("socket:", 0) == 0) return fd_is_tcp(pid, fd) ? "tcp" : "socket";
  if (link.rfind("pipe:", 0) == 0) return "pipe";
  if (link.rfind("/memfd:trace-out", 0) == 0) return "<stdout>";
  if (link.rfind("/memfd:trace-err", 0) == 0) return "<stderr>";
  if (link.rfind("anon_inode:", 0) == 0) return link;
  const std::string deleted = " (deleted)";
  if (link.size() > deleted.size() &&
      link.compare(link.size() - deleted.size(), deleted.size(), deleted) == 0) {
    link.resize(link.size() - deleted.size());
  }
  return normalised(link);
}

std::string PointNamer::at_path(pid_t pid, long dirfd, std::uint64_t address) const {
  const std::string path = read_tracee_string(pid, address);
  if (!path.empty() && path[0] == '/') return normalised(path);
  std::error_code ec;
  const std::string proc = "/proc/" + std::to_string(pid);
  const fs::path base = fs::read_symlink(
      static_cast<int>(dirfd) == AT_FDCWD ? proc + "/cwd"
                                          : proc + "/fd/" + std::to_string(static_cast<int>(dirfd)),
      ec);
  if (ec) return steady(path);
  return normalised(path.empty() ? base.string() : (base / path).string());
}

std::optional<std::string> PointNamer::name(const SyscallEntry& e) {
  const bool changes = watch_.is_state_changing(e);
  if (mode_ == PointMode::FailingWrite) {
    std::string call;
    const auto target = fault_target(e, changes, call);
    if (!target) return std::nullopt;
    const std::string kind = who(e.pid) + ":" + call + ":" + *target;
    return kind + "#" + std::to_string(++seen_[kind]);
  }
  if (!changes) return std::nullopt;
  std::string call = syscall_name(e.nr);
  const auto target = target_of(e);
  if (!target) return std::nullopt;
  const std::string kind = who(e.pid) + ":" + call + ":" + *target;
  return kind + "#" + std::to_string(++seen_[kind]);
}

namespace {

// Whether a point's target lies in one of the run's places: the file
// system a full disk or a failing device would be.
bool in_a_place(const std::string& target) {
  return target.rfind("<home>", 0) == 0 || target.rfind("<user-home>", 0) == 0 ||
         target.rfind("<cwd>", 0) == 0;
}

}  // namespace

std::optional<std::string> PointNamer::fault_target(const SyscallEntry& e, bool changes,
                                                    std::string& call) const {
  call = syscall_name(e.nr);
  std::uint64_t flags = 0;
  switch (e.nr) {
    case SYS_write:
    case SYS_writev:
    case SYS_pwrite64:
    case SYS_pwritev:
    case SYS_fsync:
    case SYS_fdatasync:
    case SYS_ftruncate:
    case SYS_fallocate:
    case SYS_rename:
    case SYS_renameat:
    case SYS_renameat2:
    case SYS_link:
    case SYS_linkat:
    case SYS_unlink:
    case SYS_unlinkat:
    case SYS_rmdir:
    case SYS_mkdir:
    case SYS_mkdirat:
    case SYS_truncate:
    case SYS_creat:
    case SYS_utime:
    case SYS_utimes:
    case SYS_utimensat:
    case SYS_futimesat:
      break;
    case SYS_open:
      flags = e.args[1];
      break;
    case SYS_openat:
      flags = e.args[2];
      break;
    default:
      return std::nullopt;
  }
  const auto target = target_of(e);
  if (!target || !in_a_place(*target)) return std::nullopt;
  if ((e.nr == SYS_open || e.nr == SYS_openat) && !changes) {
    // An open that neither empties the file: one that may create it, or
    // one that only reads (a point of this mode only under the home).
    if ((flags & O_CREAT) != 0) {
      call += "(c)";
    } else if (target->rfind("<home>", 0) == 0) {
      call += "(r)";
    } else {
      return std::nullopt;
    }
  }
  return target;
}

std::optional<std::string> PointNamer::target_of(const SyscallEntry& e) const {
  const auto& a = e.args;
  const long cwd = AT_FDCWD;
  std::string target;
  // Two paths: the second written from the first's folder when it shares it.
  const auto two = [](const std::string& from, const std::string& to) {
    const fs::path f(from), t(to);
    return from + "->" + (f.parent_path() == t.parent_path() ? t.filename().string() : to);
  };
  switch (e.nr) {
    case SYS_rename:
    case SYS_link:
      target = two(at_path(e.pid, cwd, a[0]), at_path(e.pid, cwd, a[1]));
      break;
    case SYS_renameat:
    case SYS_renameat2:
    case SYS_linkat:
      target = two(at_path(e.pid, static_cast<long>(a[0]), a[1]),
                   at_path(e.pid, static_cast<long>(a[2]), a[3]));
      break;
    case SYS_unlink:
    case SYS_rmdir:
    case SYS_mkdir:
    case SYS_open:
    case SYS_creat:
    case SYS_truncate:
    case SYS_utime:
    case SYS_utimes:
      target = at_path(e.pid, cwd, a[0]);
      break;
    case SYS_unlinkat:
    case SYS_mkdirat:
    case SYS_openat:
    case SYS_utimensat:
    case SYS_futimesat:
      target = at_path(e.pid, static_cast<long>(a[0]), a[1]);
      break;
    case SYS_kill:
    case SYS_tkill:
    case SYS_tgkill: {
      const auto to = static_cast<pid_t>(e.nr == SYS_tgkill ? a[1] : a[0]);
      const auto sig = e.nr == SYS_tgkill ? a[2] : a[1];
      const char* abbrev = sigabbrev_np(static_cast<int>(sig));
      target = (to == e.pid ? std::string("itself")
                : to <= 0   ? "a group"
                            : who(to)) +
               " " + (abbrev != nullptr ? abbrev : "?");
      break;
    }
    default:
      target = fd_target(e.pid, static_cast<int>(a[0]));
      // Nothing reads the program's standard error.
      if (target == "<stderr>") return std::nullopt;
  }
  return target;
}

std::vector<std::pair<std::string, std::string>> kill_point_places(const std::string& cwd) {
  std::vector<std::pair<std::string, std::string>> places;
  const auto add = [&](const char* value, const char* name) {
    if (value == nullptr || *value == '\0') return;
    std::error_code ec;
    const fs::path real = fs::weakly_canonical(value, ec);
    places.emplace_back(ec ? std::string(value) : real.string(), name);
    if (!ec && real.string() != value) places.emplace_back(value, name);
  };
  add(std::getenv("NUQ_HOME"), "<home>");
  add(std::getenv("HOME"), "<user-home>");
  const std::string here = cwd.empty() ? fs::current_path().string() : cwd;
  add(here.c_str(), "<cwd>");
  std::stable_sort(places.begin(), places.end(),
                   [](const auto& x, const auto& y) { return x.first.size() > y.first.size(); });
  return places;
}

bool traced(std::string& why) {
  TraceRequest probe;
  probe.argv = {"/bin/true"};
  const TraceResult r = trace_program(probe);
  if (!r.permitted) why = r.refused;
  return r.permitted;
}

namespace {

// Where a descriptor of a traced process stands, as its fdinfo in /proc
// tells: the descriptor's offset (none when it could not be read) and
// whether the file was opened to append.
struct FdPosition {
  std::optional<std::uint64_t> offset;
  bool appends = false;
};

FdPosition fd_position(pid_t pid, int fd) {
  std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
  FdPosition at;
  std::string key;
  while (info >> key) {
    if (key == "pos:") {
      std::uint64_t offset = 0;
      if (info >> offset) at.offset = offset;
    } else if (key == "flags:") {
      std::string octal;
      info >> octal;
      at.appends = (std::stoul(octal, nullptr, 8) & O_APPEND) != 0;
    }
  }
  return at;
}

// What a power loss could take back at a moment of a run: the files written
// since their last fsync, and the renames since their folder's last fsync.
// Only the home's and the working folder's files (`places`). Of SQLite's
// files only the write-ahead logs, whose commits a connection at
// synchronous=NORMAL leaves unsynced (LogPowerLoss says what of them may
// go); the database and its index are left to SQLite, which syncs the log
// before it copies anything from it.
//
// It also names the moment such a loss costs most: right after the process
// that wrote a file (or renamed one) makes its next move on something else
// (deletes the input's other copy, answers a sender, writes to a pipe or its
// output, renames another file) while that write is not yet synced. The
// process acts as if the file were safe there: each such write (a file, a
// rename) is due once, at the point after that move.
class Unsynced {
 public:
  explicit Unsynced(std::vector<std::pair<std::string, std::string>> places)
      : places_(std::move(places)) {}

  // Notes the call at `e`, about to run; `move`: it hands something on
  // (see is_move).
  void see(const SyscallEntry& e, bool move) {
    const auto& a = e.args;
    std::vector<std::string> acted;
    switch (e.nr) {
      case SYS_unlink:
      case SYS_rmdir:
      case SYS_open:
      case SYS_creat:
      case SYS_truncate:
        acted.push_back(path_at(e.pid, AT_FDCWD, a[0]));
        break;
      case SYS_unlinkat:
      case SYS_openat:
        acted.push_back(path_at(e.pid, static_cast<long>(a[0]), a[1]));
        break;
      case SYS_rename:
      case SYS_link:
        acted = {path_at(e.pid, AT_FDCWD, a[0]), path_at(e.pid, AT_FDCWD, a[1])};
        break;
      case SYS_renameat:
      case SYS_renameat2:
      case SYS_linkat:
        acted = {path_at(e.pid, static_cast<long>(a[0]), a[1]),
                 path_at(e.pid, static_cast<long>(a[2]), a[3])};
        break;
      default:
        break;
    }
    if (move) due_after(e.pid, acted);
    switch (e.nr) {
      case SYS_write:
      case SYS_writev:
      case SYS_pwrite64:
      case SYS_pwritev: {
        const std::string path = fd_path(e.pid, static_cast<int>(a[0]));
        if (log_kept(path)) {
          wrote_log(e, path);
        } else {
          dirty(path, e.pid);
        }
        break;
      }
      case SYS_ftruncate: {
        const std::string path = fd_path(e.pid, static_cast<int>(a[0]));
        if (log_kept(path)) {
          logs_.truncated(path, a[1], e.pid);
          break;
        }
        dirty(path, e.pid);
        lower_synced(path, a[1]);
        break;
      }
      case SYS_open:
        opened(acted.front(), a[1], e.pid);
        break;
      case SYS_creat:
        opened(acted.front(), O_TRUNC, e.pid);
        break;
      case SYS_openat:
        opened(acted.front(), a[2], e.pid);
        break;
      case SYS_unlink:
      case SYS_unlinkat:
        // Gone: nothing of it to cut.
        dirty_.erase(acted.front());
        synced_.erase(acted.front());
        logs_.removed(acted.front());
        break;
      case SYS_fsync:
      case SYS_fdatasync: {
        const std::string path = fd_path(e.pid, static_cast<int>(a[0]));
        dirty_.erase(path);
        if (log_kept(path)) logs_.synced(path, e.pid);
        std::error_code ec;
        if (fs::is_directory(path, ec)) {
          std::erase_if(renamed_, [&](const Renamed& r) {
            return fs::path(r.to).parent_path() == fs::path(path);
          });
        } else if (const auto size = fs::file_size(path, ec); !ec) {
          synced_[path] = size;
        }
        break;
      }
      case SYS_rename:
      case SYS_renameat:
      case SYS_renameat2:
        renamed(acted[0], acted[1], e.pid);
        break;
      default:
        break;
    }
  }

  // The unsynced writes whose moment (see above) is the next point, as
  // names; taken once.
  std::string take_due(const PointNamer& namer) {
    std::set<std::string> parts;
    for (const auto& path : due_files_) parts.insert("torn " + namer.normalised(path));
    for (const auto& r : due_renames_) {
      parts.insert("undone " + namer.normalised(r.first) + "->" + namer.normalised(r.second));
    }
    due_files_.clear();
    due_renames_.clear();
    std::string text;
    for (const auto& part : parts) text += (text.empty() ? "" : ", ") + part;
    return text;
  }

  // What a power loss would take back now, as names (empty: nothing).
  std::string signature(const PointNamer& namer) const {
    std::set<std::string> parts;
    for (const auto& path : dirty_) parts.insert("torn " + namer.normalised(path));
    for (const auto& [path, w] : writers_) {
      if (logs_.unsynced(path)) parts.insert("torn " + namer.normalised(path));
    }
    for (const auto& r : renamed_) {
      parts.insert("undone " + namer.normalised(r.from) + "->" + namer.normalised(r.to));
    }
    std::string text;
    for (const auto& part : parts) text += (text.empty() ? "" : ", ") + part;
    return text;
  }

  // Leaves what a power loss could: each unsynced file cut to `length`
  // ("0", "half", "less1": one byte short), never below the length its last
  // fsync saw (what was appended since goes, what it flushed stays), then
  // each unsynced rename undone (the old file back under the name, the new
  // one under its temporary name). A write-ahead log loses its unsynced
  // frames (LogPowerLoss) by the same length.
  void tear(const std::string& length) {
    logs_.tear(length);
    std::error_code ec;
    for (const auto& path : dirty_) {
      const auto size = fs::file_size(path, ec);
      if (ec) continue;
      std::uintmax_t cut = length == "0"      ? 0
                           : length == "half" ? size / 2
                           : size > 0         ? size - 1
                                              : 0;
      if (const auto it = synced_.find(path); it != synced_.end()) {
        cut = std::min(size, std::max(cut, it->second));
      }
      fs::resize_file(path, cut, ec);
    }
    for (auto it = renamed_.rbegin(); it != renamed_.rend(); ++it) {
      fs::rename(it->to, it->from, ec);
      if (it->before) {
        std::ofstream out(it->to, std::ios::binary | std::ios::trunc);
        out << *it->before;
      }
    }
  }

 private:
  struct Renamed {
    std::string from, to;
    /// What the name held before the first unsynced rename onto it.
    std::optional<std::string> before;
    /// The process that renamed it, and whether its next move is still to
    /// come.
    pid_t by = 0;
    bool armed = true;
  };

  // Who last wrote an unsynced file, and whether that process's next move
  // is still to come.
  struct Writer {
    pid_t by = 0;
    bool armed = true;
  };

  // `pid` makes a move on `acted` (no path: a socket, a pipe, a signal):
  // each of its unsynced writes to something else is due now.
  void due_after(pid_t pid, const std::vector<std::string>& acted) {
    const auto touched = [&](const std::string& path) {
      return std::find(acted.begin(), acted.end(), path) != acted.end();
    };
    for (auto& [path, w] : writers_) {
      if (w.by != pid || !w.armed || touched(path)) continue;
      if (!dirty_.count(path) && !logs_.unsynced(path)) continue;
      w.armed = false;
      due_files_.insert(path);
    }
    for (auto& r : renamed_) {
      if (r.by != pid || !r.armed || touched(r.to) || touched(r.from)) continue;
      r.armed = false;
      due_renames_.insert({r.from, r.to});
    }
  }

  bool kept(const std::string& path) const {
    static const std::regex sqlite(R"(.*(\.db|\.registry)(-wal|-shm|-journal)?)");
    if (path.empty() || path[0] != '/' || std::regex_match(path, sqlite)) return false;
    return in_places(path);
  }

  // Whether `path` is a write-ahead log in one of the places.
  bool log_kept(const std::string& path) const {
    return LogPowerLoss::is_log(path) && in_places(path);
  }

  // Whether `path` lies under one of the places whose files a power loss
  // takes back (the user's home is not one).
  bool in_places(const std::string& path) const {
    for (const auto& [prefix, name] : places_) {
      if (name == "<user-home>") continue;
      if (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0 &&
          path[prefix.size()] == '/') {
        return true;
      }
    }
    return false;
  }

  // A traced write at `e` to the log at `path`: its bytes and where they
  // go. A vectored write, or one whose bytes cannot be read, is not told
  // (the log then counts as synced, see LogPowerLoss).
  void wrote_log(const SyscallEntry& e, const std::string& path) {
    const auto& a = e.args;
    std::uint64_t offset = 0;
    if (e.nr == SYS_pwrite64) {
      offset = a[3];
    } else if (e.nr != SYS_write || !position_of(e.pid, static_cast<int>(a[0]), offset)) {
      return;
    }
    const auto bytes = read_tracee_bytes(e.pid, a[1], static_cast<std::size_t>(a[2]));
    if (!bytes) return;
    const bool was = logs_.unsynced(path);
    logs_.written(path, offset, *bytes, e.pid);
    // As a file's: due at its writer's next move.
    auto& w = writers_[path];
    if (!was || w.by != e.pid) w = Writer{e.pid, true};
  }

  // Where a write at `fd` of `pid` goes: the descriptor's offset, or the
  // file's end when it appends.
  static bool position_of(pid_t pid, int fd, std::uint64_t& offset) {
    const FdPosition at = fd_position(pid, fd);
    if (at.appends) {
      struct stat st {};
      const std::string file = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
      if (stat(file.c_str(), &st) != 0) return false;
      offset = static_cast<std::uint64_t>(st.st_size);
      return true;
    }
    if (!at.offset) return false;
    offset = *at.offset;
    return true;
  }

  void dirty(const std::string& path, pid_t pid) {
    std::error_code ec;
    if (!kept(path) || fs::is_directory(path, ec)) return;
    // A file that turns unsynced, or another process's write to it, is due
    // at its writer's next move; further writes of the same one are not.
    auto& w = writers_[path];
    if (dirty_.insert(path).second || w.by != pid) w = Writer{pid, true};
  }

  // An open of `path` with `flags`: O_TRUNC takes back what an fsync
  // flushed.
  void opened(const std::string& path, std::uint64_t flags, pid_t pid) {
    dirty(path, pid);
    if ((flags & O_TRUNC) != 0) lower_synced(path, 0);
  }

  // The file at `path` is cut to `length`: of what its last fsync flushed,
  // only that much is left.
  void lower_synced(const std::string& path, std::uint64_t length) {
    if (const auto it = synced_.find(path); it != synced_.end()) {
      it->second = std::min<std::uintmax_t>(it->second, length);
    }
  }

  void renamed(const std::string& from, const std::string& to, pid_t pid) {
    if (!kept(to)) return;
    // The name holds the file that was renamed, and what was flushed of it.
    if (const auto it = synced_.find(from); it != synced_.end()) {
      synced_[to] = it->second;
      synced_.erase(it);
    } else {
      synced_.erase(to);
    }
    if (dirty_.erase(from) != 0) {
      dirty_.insert(to);
      writers_[to] = writers_[from];
    }
    dirty_.erase(from);
    for (auto& r : renamed_) {
      if (r.to == to) {
        r.from = from;
        r.by = pid;
        r.armed = true;
        return;
      }
    }
    Renamed r{from, to, std::nullopt, pid, true};
    std::error_code ec;
    if (fs::is_regular_file(to, ec)) r.before = read_text(to);
    renamed_.push_back(std::move(r));
  }

  static std::string fd_path(pid_t pid, int fd) {
    std::error_code ec;
    std::string link =
        fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec).string();
    return ec ? std::string() : link;
  }

  static std::string path_at(pid_t pid, long dirfd, std::uint64_t address) {
    const std::string path = read_tracee_string(pid, address);
    if (!path.empty() && path[0] == '/') return path;
    const std::string proc = "/proc/" + std::to_string(pid);
    std::error_code ec;
    const fs::path base = fs::read_symlink(
        static_cast<int>(dirfd) == AT_FDCWD ? proc + "/cwd" : proc + "/fd/" + std::to_string(dirfd),
        ec);
    return ec ? std::string() : (base / path).string();
  }

  std::vector<std::pair<std::string, std::string>> places_;
  std::set<std::string> dirty_;
  std::map<std::string, Writer> writers_;
  std::vector<Renamed> renamed_;
  std::set<std::string> due_files_;
  std::set<std::pair<std::string, std::string>> due_renames_;
  /// The length of each file its last fsync saw (the file named now).
  std::map<std::string, std::uintmax_t> synced_;
  /// SQLite's write-ahead logs (their writers are in `writers_` too).
  LogPowerLoss logs_;
};

// How long a foreground road's program may run under a failing write.
constexpr std::chrono::seconds FOREGROUND_BOUND{60};

// The power losses a sample tries at most.
constexpr std::size_t POWER_LOSS_SAMPLE = 6;

// The power-loss form of a point: "<point>+power@<length>".
constexpr std::string_view POWER = "+power@";

// The lengths a power loss cuts an unsynced file to: nothing, half, one
// byte short (all three in the whole enumeration, one by the seed in a
// sample).
constexpr const char* POWER_LENGTHS[] = {"0", "half", "less1"};

// One traced run: what the tracer saw of it.
struct Run {
  TraceResult result;
  /// The named points the run reached, in order (the killed one last).
  std::vector<std::string> points;
  /// What a power loss would have taken back before each of them.
  std::vector<std::string> unsynced;
  /// The unsynced writes whose costliest moment each of them is (see
  /// Unsynced), if any.
  std::vector<std::string> due;
  /// And after the run's end.
  std::string unsynced_end;
  /// What the road's at_fault answered when the fault struck.
  std::optional<std::string> at_fault;
};

// The point after a run's last: a power loss once every process has ended
// (what they reported done must be on disk by then).
constexpr std::string_view END = "<end>";

// Arms `request` to kill the process that reaches point `target` (never
// when it is empty) before the call, naming each point in `run`; a target
// in its power-loss form kills every traced process there instead.
void arm(const KillPointRoad& road, TraceRequest& request, const std::string& target, Run& run,
         PointNamer& namer, Unsynced& unsynced) {
  run.points.clear();
  run.unsynced.clear();
  run.due.clear();
  const auto power = target.find(POWER);
  const std::string point = target.substr(0, power);
  request.on_entry = [&run, &namer, &unsynced, point, all = power != std::string::npos,
                      counts = road.counts, seen = road.made,
                      note = road.at_fault](const SyscallEntry& entry) {
    if (counts && !counts(entry.pid)) return TraceAction::Continue;
    const auto name = namer.name(entry);
    if (!name) return TraceAction::Continue;
    run.points.push_back(*name);
    run.unsynced.push_back(unsynced.signature(namer));
    run.due.push_back(unsynced.take_due(namer));
    if (!point.empty() && *name == point) {
      if (note) run.at_fault = note();
      return all ? TraceAction::KillAll : TraceAction::Kill;
    }
    unsynced.see(entry, is_move(*name));
    if (seen) seen(entry);
    return TraceAction::Continue;
  };
}

// After a power-loss run that reached its point, the files as the loss
// leaves them.
void tear_after(TraceResult& result, const std::string& target, Unsynced& unsynced) {
  const auto power = target.find(POWER);
  const bool at_end = target.rfind(END, 0) == 0;
  if ((result.killed || at_end) && power != std::string::npos) {
    // A loss at the end is the run's one fault too (its exit status stays:
    // what it reported done must survive it).
    result.killed = true;
    unsynced.tear(target.substr(power + POWER.size()));
  }
}

// What a failing-write run shares between its tracer and the test (a
// background road's tracer is a process of its own: the state lives in a
// shared mapping then): the calls failed so far, and whether the road
// cleared a lasting fault.
struct FaultState {
  std::atomic<long> failed{0};
  std::atomic<int> cleared{0};
};

// The path a call at `entry` opens (open, openat), as the process sees it.
std::string opened_path(const SyscallEntry& e) {
  const bool at = e.nr == SYS_openat;
  const std::string path = read_tracee_string(e.pid, at ? e.args[1] : e.args[0]);
  if (!path.empty() && path[0] == '/') return path;
  const std::string proc = "/proc/" + std::to_string(e.pid);
  const int dirfd = at ? static_cast<int>(e.args[0]) : AT_FDCWD;
  std::error_code ec;
  const fs::path base = fs::read_symlink(
      dirfd == AT_FDCWD ? proc + "/cwd" : proc + "/fd/" + std::to_string(dirfd), ec);
  return ec ? std::string() : (base / path).string();
}

// Whether the call at `entry` writes over bytes its file already holds, or
// cuts the file shorter: a full disk lets it, as it needs no new room.
bool takes_no_room(const SyscallEntry& e) {
  const int fd = static_cast<int>(e.args[0]);
  const std::string proc_fd = "/proc/" + std::to_string(e.pid) + "/fd/" + std::to_string(fd);
  struct stat st {};
  if (stat(proc_fd.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (e.nr == SYS_ftruncate) return e.args[1] <= size;
  std::uint64_t offset = 0;
  if (e.nr == SYS_pwrite64) {
    offset = e.args[3];
  } else if (e.nr == SYS_write) {
    // An appending write always lands past the file's end.
    const FdPosition at = fd_position(e.pid, fd);
    if (at.appends || !at.offset) return false;
    offset = *at.offset;
  } else {
    return false;
  }
  return offset + e.args[2] <= size;
}

// Arms `request` for a failing-write run: the call at point `target` (a
// fault's name; none when empty) fails, and when the fault lasts every
// later call it lasts into, until the road clears it. Each point of the
// mode is named in `run`; `kills` names the state-changing calls, which
// the road's `made` sees when they ran.
void arm_fault(const KillPointRoad& road, TraceRequest& request, const std::string& target,
               Run& run, PointNamer& faults, PointNamer& kills, FaultState& state) {
  run.points.clear();
  run.unsynced.clear();
  run.due.clear();
  std::string point;
  WriteFault fault;
  if (const auto parsed = parse_fault_point(target)) {
    point = parsed->first;
    fault = parsed->second;
    request.fail_errno = fault.error;
  }
  auto lasting = std::make_shared<bool>(false);
  request.on_entry = [&run, &faults, &kills, &state, point, fault, lasting, counts = road.counts,
                      seen = road.made, note = road.at_fault](const SyscallEntry& entry) {
    if (counts && !counts(entry.pid)) return TraceAction::Continue;
    const bool changes = kills.name(entry).has_value();
    const auto name = faults.name(entry);
    bool fail = false;
    if (name) {
      run.points.push_back(*name);
      run.unsynced.emplace_back();
      run.due.emplace_back();
      if (!point.empty() && *name == point) {
        fail = true;
        *lasting = fault.persistent;
        if (note && state.failed.load() == 0) run.at_fault = note();
      } else if (*lasting && state.cleared.load() == 0 && fault_lasts_into(*name, fault.error)) {
        fail = true;
        // A full disk still opens a file that is there, and lets a write
        // over what a file holds.
        const std::string call = name->substr(0, name->find(':', name->find(':') + 1));
        if (fault.error == ENOSPC && call.ends_with("(c)")) {
          std::error_code ec;
          fail = !fs::exists(opened_path(entry), ec);
        } else if (fault.error == ENOSPC) {
          fail = !takes_no_room(entry);
        }
      }
    }
    if (fail) {
      ++state.failed;
      return TraceAction::Fail;
    }
    if (changes && seen) seen(entry);
    return TraceAction::Continue;
  };
}

// The fault of a failing-write run, once it struck.
void note_fault(TraceResult& result, const std::string& target) {
  const auto parsed = parse_fault_point(target);
  if (parsed && result.failed > 0) result.fault = parsed->second;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// Every process below `root`, found through the parents /proc names.
std::vector<pid_t> descendants_of(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_text(it->path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    children[ppid].push_back(std::stoi(name));
  }
  std::vector<pid_t> found;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    for (const pid_t c : children[p]) {
      found.push_back(c);
      todo.push_back(c);
    }
  }
  return found;
}

// The road's program traced in the background: the tracer is a child
// process of the test, so that its waits for any child see only the traced
// tree, never the processes `during` starts. It reports the traced pid at
// the program's first call, and its result in a memory file.
Run run_in_background(const KillPointRoad& road, TraceRequest request, const std::string& target,
                      PointMode mode) {
  int pid_pipe[2];
  if (pipe2(pid_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  const int result_fd = memfd_create("kill-point-result", MFD_CLOEXEC);
  if (result_fd < 0) throw std::runtime_error("memfd_create failed");
  void* shared =
      mmap(nullptr, sizeof(FaultState), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) throw std::runtime_error("mmap failed");
  auto* state = new (shared) FaultState;
  const auto places = kill_point_places(request.cwd.string());
  std::fflush(nullptr);
  const pid_t tracer = fork();
  if (tracer < 0) throw std::runtime_error("fork failed");
  if (tracer == 0) {
    close(pid_pipe[0]);
    // Orphans of the traced tree (a killed wrapper's inner poll) come to
    // the tracer, so that the test can name what outlived the road.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    PointNamer namer(places, mode);
    PointNamer kills(places);
    Unsynced unsynced(places);
    Run seen;
    if (mode == PointMode::FailingWrite) {
      arm_fault(road, request, target, seen, namer, kills, *state);
    } else {
      arm(road, request, target, seen, namer, unsynced);
    }
    bool reported = false;
    auto inner = request.on_entry;
    request.on_entry = [&](const SyscallEntry& entry) {
      if (!reported) {
        reported = true;
        (void)!write(pid_pipe[1], &entry.pid, sizeof entry.pid);
        close(pid_pipe[1]);
      }
      return inner(entry);
    };
    TraceResult r;
    try {
      r = trace_program(request);
    } catch (...) {
      _exit(3);
    }
    const std::string at_end = unsynced.signature(namer);
    tear_after(r, target, unsynced);
    // One line a point: its name, a tab, what a power loss took back there;
    // the last line the same for the run's end.
    std::string names;
    for (std::size_t i = 0; i < seen.points.size(); ++i) {
      names += seen.points[i] + "\t" + seen.unsynced[i] + "\t" + seen.due[i] + "\n";
    }
    names += std::string(END) + "\t" + at_end + "\n";
    // The road's note, when it made one, after the streams (-1: none).
    const std::string note = seen.at_fault.value_or("");
    const std::string head = std::to_string(r.status) + " " + std::to_string(r.killed ? 1 : 0) +
                             " " + std::to_string(r.out.size()) + " " +
                             std::to_string(r.err.size()) + " " + std::to_string(r.failed) + " " +
                             (seen.at_fault ? std::to_string(note.size()) : "-1") + "\n";
    try {
      write_whole_file(result_fd, head + r.out + r.err + note + names);
    } catch (...) {
      _exit(3);
    }
    _exit(0);
  }
  close(pid_pipe[1]);
  pid_t traced_pid = -1;
  const bool got = read(pid_pipe[0], &traced_pid, sizeof traced_pid) == sizeof traced_pid;
  close(pid_pipe[0]);

  bool over = false;
  int status = 0;
  const auto ended = [&] {
    if (!over && waitpid(tracer, &status, WNOHANG) == tracer) over = true;
    return over;
  };
  if (got) {
    DuringRun during;
    during.pid = traced_pid;
    during.ended = ended;
    if (mode == PointMode::FailingWrite) {
      if (const auto parsed = parse_fault_point(target)) {
        during.fault = parsed->second;
        during.point = parsed->first;
      }
    }
    during.failed = [state] { return state->failed.load(); };
    during.clear_fault = [state] { state->cleared.store(1); };
    road.during(during);
  }
  if (!eventually(ended, std::chrono::minutes(2))) {
    // A traced process that outlives its road is a fault of the road: it
    // is named, and the tracer's end kills it (PTRACE_O_EXITKILL).
    std::string left;
    for (const pid_t p : descendants_of(tracer))
      left += "\n  " + std::to_string(p) + ": " + cmdline_of(p);
    kill(tracer, SIGKILL);
    waitpid(tracer, &status, 0);
    ADD_FAILURE() << road.name << ": the traced processes did not end:" << left;
  }
  const std::string text = read_whole_file(result_fd);
  close(result_fd);
  munmap(shared, sizeof(FaultState));
  Run run;
  TraceResult& r = run.result;
  const auto nl = text.find('\n');
  if (nl == std::string::npos) {
    ADD_FAILURE() << road.name << ": the tracer reported nothing";
    return run;
  }
  long killed = 0;
  std::size_t out_size = 0, err_size = 0;
  long note_size = -1;
  std::sscanf(text.substr(0, nl).c_str(), "%d %ld %zu %zu %ld %ld", &r.status, &killed, &out_size,
              &err_size, &r.failed, &note_size);
  r.killed = killed != 0;
  note_fault(r, target);
  r.out = text.substr(nl + 1, out_size);
  r.err = text.substr(nl + 1 + out_size, err_size);
  std::size_t names_at = nl + 1 + out_size + err_size;
  if (note_size >= 0) {
    r.at_fault = text.substr(names_at, static_cast<std::size_t>(note_size));
    names_at += static_cast<std::size_t>(note_size);
  }
  for (const auto& line : lines_of(text.substr(names_at))) {
    const auto tab = line.find('\t');
    if (line.substr(0, tab) == END) {
      run.unsynced_end = tab == std::string::npos ? "" : line.substr(tab + 1);
      continue;
    }
    run.points.push_back(line.substr(0, tab));
    const auto tab2 = tab == std::string::npos ? tab : line.find('\t', tab + 1);
    run.unsynced.push_back(tab == std::string::npos ? "" : line.substr(tab + 1, tab2 - tab - 1));
    run.due.push_back(tab2 == std::string::npos ? "" : line.substr(tab2 + 1));
  }
  return run;
}

// One run of the road, killed before point `target` (never when empty), or
// with the failing write `target` names.
Run run_once(const KillPointRoad& road, const std::string& target,
             PointMode mode = PointMode::Kill) {
  TraceRequest request = road.start();
  if (road.during) return run_in_background(road, std::move(request), target, mode);
  Run run;
  const auto places = kill_point_places(request.cwd.string());
  if (mode == PointMode::FailingWrite) {
    PointNamer faults(places, mode);
    PointNamer kills(places);
    FaultState state;
    arm_fault(road, request, target, run, faults, kills, state);
    // A lasting fault ends with the program: one that never ends under it
    // (waiting for a disk that does not come back, or for what the fault
    // took from it) fails the point, its processes killed, rather than the
    // whole road's bound.
    std::mutex lock;
    std::condition_variable over;
    bool done = false;
    bool stuck = false;
    std::set<pid_t> pids;
    auto armed = request.on_entry;
    request.on_entry = [&, armed](const SyscallEntry& entry) {
      {
        const std::lock_guard<std::mutex> hold(lock);
        pids.insert(entry.pid);
      }
      return armed(entry);
    };
    std::thread watchdog([&] {
      std::unique_lock<std::mutex> hold(lock);
      if (over.wait_for(hold, FOREGROUND_BOUND, [&] { return done; })) return;
      stuck = true;
      // Only processes still below this one: a pid that ended may have
      // passed on to another process of the machine.
      for (const pid_t p : descendants_of(getpid())) {
        if (pids.count(p) != 0) kill(p, SIGKILL);
      }
    });
    run.result = trace_program(request);
    {
      const std::lock_guard<std::mutex> hold(lock);
      done = true;
    }
    over.notify_all();
    watchdog.join();
    if (stuck) {
      ADD_FAILURE() << road.name << ": the traced program did not end within "
                    << FOREGROUND_BOUND.count() << " s of its failing write";
    }
    note_fault(run.result, target);
    if (run.result.fault) run.result.at_fault = run.at_fault;
    return run;
  }
  PointNamer namer(places);
  Unsynced unsynced(places);
  arm(road, request, target, run, namer, unsynced);
  run.result = trace_program(request);
  run.unsynced_end = unsynced.signature(namer);
  tear_after(run.result, target, unsynced);
  run.result.at_fault = run.at_fault;
  return run;
}

}  // namespace

std::function<bool(pid_t)> runs_program(const std::string& program) {
  std::error_code ec;
  const fs::path wanted = fs::canonical(program, ec);
  return [wanted](pid_t pid) {
    std::error_code e;
    const fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", e);
    return !e && exe == wanted;
  };
}

namespace {

// Whether a point of the clean run passes untried: the road's `alike`
// patterns (and SQLite's) name it, and a point of its kind that matches the
// same pattern is among `done`.
std::function<bool(const std::string&)> excused_by_alike(const KillPointRoad& road,
                                                         const std::set<std::string>& done) {
  std::vector<std::regex> alike;
  for (const auto& pattern : road.alike) alike.emplace_back(pattern);
  for (const char* pattern : SQLITE_ALIKE) alike.emplace_back(pattern);
  return [alike = std::move(alike), &done](const std::string& point) {
    for (const auto& pattern : alike) {
      if (!std::regex_match(point, pattern)) continue;
      for (const auto& t : done) {
        if (point_kind(t) == point_kind(point) && std::regex_match(t, pattern)) return true;
      }
    }
    return false;
  };
}

// The failures the running test has recorded so far.
int failure_parts() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (info == nullptr || info->result() == nullptr) return 0;
  int n = 0;
  for (int i = 0; i < info->result()->total_part_count(); ++i) {
    if (info->result()->GetTestPartResult(i).failed()) ++n;
  }
  return n;
}

// The failing writes faults/failing_writes.txt lists for the running test
// (a line: a regex over ctest's test names, then the point with its
// fault): each once broke its road's promise, and a sample that drew
// another occurrence of its kind would miss its class.
std::vector<std::string> listed_failing_writes() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (info == nullptr) return {};
  const std::string test = std::string(info->test_suite_name()) + "." + info->name();
  const fs::path file = fs::path(KIV_SOURCE_DIR) / "tests/killpoints/faults/failing_writes.txt";
  std::ifstream in(file);
  if (!in) {
    ADD_FAILURE() << "cannot read " << file;
    return {};
  }
  std::vector<std::string> listed;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const auto gap = line.find_first_of(" \t");
    const auto point = gap == std::string::npos ? gap : line.find_first_not_of(" \t", gap);
    if (point == std::string::npos) continue;
    std::string name = line.substr(point);
    while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back()))) name.pop_back();
    if (std::regex_search(test, std::regex(line.substr(0, gap))) &&
        std::find(listed.begin(), listed.end(), name) == listed.end()) {
      listed.push_back(name);
    }
  }
  return listed;
}

// The failing-write mode's enumeration (see the header): the run without a
// fault names the mode's points; each chosen point is tried with its
// fault, the road's promise checked after each.
KillPointSummary enumerate_failing_writes(const KillPointRoad& road) {
  KillPointSummary summary;
  {
    SCOPED_TRACE(road.name + ": the run without a failing write");
    const Run whole = run_once(road, "", PointMode::FailingWrite);
    if (!whole.result.permitted) return summary;
    road.finish(0, whole.result);
    if (::testing::Test::HasFailure()) return summary;
    summary.points = whole.points;
  }
  const auto scope = kill_point_scope();
  if (scope == KillPointScope::List) {
    std::vector<std::string> lines;
    for (const auto& point : summary.points) {
      std::string errors;
      for (const int e : fault_errors(point)) errors += e == ENOSPC ? " ENOSPC" : " EIO";
      lines.push_back(point + "\t[" + errors.substr(errors.empty() ? 0 : 1) + "]");
    }
    std::printf("[ faults   ] %s: %zu named points of failing writes\n%s", road.name.c_str(),
                summary.points.size(), joined(lines).c_str());
    return summary;
  }
  const auto seed = test_seed().value_or(0);
  const auto every_fault = [](const std::string& point) {
    std::vector<std::string> all;
    for (const int e : fault_errors(point)) {
      for (const bool lasting : {false, true}) all.push_back(fault_point(point, {e, lasting}));
    }
    return all;
  };
  // KIV_KILL_POINTS_SHARD=i/n: the whole enumeration's points split over n
  // processes, this one trying the i-th part (1 to n). A point that an
  // alike pattern names goes by its kind, so that the occurrence which
  // stands for it is tried in the same part; any other by its own name.
  std::size_t shard = 0;
  std::size_t shards = 1;
  if (const char* text = std::getenv("KIV_KILL_POINTS_SHARD");
      scope == KillPointScope::All && text != nullptr && *text != '\0') {
    unsigned i = 0;
    unsigned n = 0;
    char end = 0;
    if (std::sscanf(text, "%u/%u%c", &i, &n, &end) != 2 || i < 1 || i > n) {
      ADD_FAILURE() << "KIV_KILL_POINTS_SHARD=" << text << " is not i/n with 1 <= i <= n";
      return summary;
    }
    shard = i - 1;
    shards = n;
  }
  std::vector<std::regex> alike_patterns;
  for (const auto& pattern : road.alike) alike_patterns.emplace_back(pattern);
  for (const char* pattern : SQLITE_ALIKE) alike_patterns.emplace_back(pattern);
  const auto in_shard = [&](const std::string& point) {
    if (shards == 1) return true;
    const bool alike = std::any_of(alike_patterns.begin(), alike_patterns.end(),
                                   [&](const std::regex& r) { return std::regex_match(point, r); });
    const std::string key = alike ? point_kind(point) : point;
    return std::hash<std::string>{}(key) % shards == shard;
  };
  std::vector<std::string> queue;
  if (scope == KillPointScope::One) {
    queue.push_back(*kill_point_asked());
  } else if (scope == KillPointScope::All) {
    for (const auto& point : summary.points) {
      if (!in_shard(point)) continue;
      const auto faults = every_fault(point);
      queue.insert(queue.end(), faults.begin(), faults.end());
    }
  }
  // A sample tries the listed failing writes too, each as it is named,
  // whichever occurrence of its kind the seed drew.
  std::set<std::string> listed;
  if (scope == KillPointScope::Sample) {
    queue = sample_fault_points(summary.points, seed);
    for (const auto& name : listed_failing_writes()) {
      listed.insert(name);
      if (std::find(queue.begin(), queue.end(), name) == queue.end()) queue.push_back(name);
    }
  }
  const auto base = [](const std::string& name) {
    const auto parsed = parse_fault_point(name);
    return parsed ? parsed->first : name;
  };
  // A sample wants each kind struck once, and each move and listed fault;
  // the whole enumeration each point with each fault.
  const auto key = [&](const std::string& name) {
    return scope == KillPointScope::Sample && !is_move(base(name)) && listed.count(name) == 0
               ? point_kind(base(name))
               : name;
  };
  std::set<std::string> queued(queue.begin(), queue.end());
  std::set<std::string> struck;  // the points a fault struck (their names, no fault)
  std::set<std::string> tried_keys;
  std::set<std::string> not_made;
  // The tries after which the road's promise failed.
  std::vector<std::string> failed_points;
  const std::size_t cap = 12 * summary.points.size() + 20;
  long k = 0;
  const char* fail_fast_env = std::getenv("KIV_KILL_POINTS_FAIL_FAST");
  const bool fail_fast = fail_fast_env != nullptr && *fail_fast_env != '\0';
  const auto stop = [&] {
    return ::testing::Test::HasFatalFailure() || (fail_fast && ::testing::Test::HasFailure());
  };
  for (std::size_t i = 0; i < queue.size() && !stop(); ++i) {
    if (tried_keys.count(key(queue[i])) != 0) continue;
    const auto parsed = parse_fault_point(queue[i]);
    if (!parsed) {
      ADD_FAILURE() << road.name << ": " << queue[i] << " names no failing write";
      continue;
    }
    // A sample tries the first occurrence of a drawn kind its run did not
    // reach; a listed fault is its own occurrence or none.
    const bool again_first = scope == KillPointScope::Sample && listed.count(queue[i]) == 0;
    bool made = false;
    for (int attempt = 0; attempt < (again_first ? 3 : 2); ++attempt) {
      const std::string point = attempt == 0 || !again_first
                                    ? queue[i]
                                    : fault_point(point_kind(parsed->first) + "#1", parsed->second);
      ++k;
      SCOPED_TRACE(road.name + ": " + (parsed->second.persistent ? "lasting " : "one ") +
                   (parsed->second.error == ENOSPC ? "ENOSPC" : "EIO") + " from " + point +
                   " (replay: " + KILL_POINTS_ENV + "='" + point + "'; seed " +
                   std::to_string(seed) + ")");
      const int parts_before = failure_parts();
      const Run run = run_once(road, point, PointMode::FailingWrite);
      road.finish(k, run.result);
      if (failure_parts() != parts_before) failed_points.push_back(point);
      if (scope == KillPointScope::All) {
        for (const auto& seen : run.points) {
          if (!in_shard(seen)) continue;
          for (const auto& fault : every_fault(seen)) {
            if (queue.size() < cap && queued.insert(fault).second) queue.push_back(fault);
          }
        }
      }
      made = made || std::any_of(run.points.begin(), run.points.end(), [&](const std::string& p) {
               return point_kind(p) == point_kind(parsed->first);
             });
      if (run.result.failed > 0) {
        struck.insert(base(point));
        tried_keys.insert(key(point));
        summary.tried.push_back(point);
        break;
      }
      if (stop()) break;
    }
    if (!made && tried_keys.count(key(queue[i])) == 0 && listed.count(queue[i]) == 0)
      not_made.insert(point_kind(parsed->first));
  }
  // What held and what did not, whether or not the road goes on.
  const auto tally = [&] {
    std::printf(
        "[ faults   ] %s%s: %zu failing writes struck, %zu held, %zu failed\n", road.name.c_str(),
        shards == 1
            ? ""
            : (" (shard " + std::to_string(shard + 1) + "/" + std::to_string(shards) + ")").c_str(),
        summary.tried.size(),
        summary.tried.size() -
            std::min(summary.tried.size(), static_cast<std::size_t>(std::count_if(
                                               failed_points.begin(), failed_points.end(),
                                               [&](const std::string& p) {
                                                 return std::find(summary.tried.begin(),
                                                                  summary.tried.end(),
                                                                  p) != summary.tried.end();
                                               }))),
        failed_points.size());
    for (const auto& p : failed_points) std::printf("[ faults   ]   failed: %s\n", p.c_str());
  };
  tally();
  if (stop()) return summary;

  const auto excused = excused_by_alike(road, struck);
  std::set<std::string> struck_kinds;
  for (const auto& t : struck) struck_kinds.insert(point_kind(t));
  std::set<std::string> owed;
  if (scope == KillPointScope::All) {
    for (const auto& point : summary.points) {
      if (!fault_errors(point).empty() && in_shard(point)) owed.insert(point);
    }
  } else {
    for (const auto& name : queue) {
      // A listed fault's occurrence follows the run's timing: one this run
      // did not reach is named, not failed.
      if (listed.count(name) != 0 && struck.count(base(name)) == 0) {
        std::printf("[ faults   ]   listed, not reached: %s\n", name.c_str());
        continue;
      }
      owed.insert(base(name));
    }
  }
  for (const auto& point : owed) {
    const bool served = scope != KillPointScope::All && !is_move(point) &&
                        struck_kinds.count(point_kind(point)) != 0;
    if (struck.count(point) == 0 && !excused(point) && !served &&
        not_made.count(point_kind(point)) == 0) {
      summary.untried.push_back(point);
    }
  }
  std::set<std::string> kinds;
  for (const auto& point : summary.points) kinds.insert(point_kind(point));
  const auto lasting = std::count_if(summary.tried.begin(), summary.tried.end(),
                                     [](const std::string& t) { return t.ends_with(LASTING); });
  std::printf(
      "[ faults   ] %s: %zu named points (%zu kinds), %zu failing writes tried (%ld of them "
      "lasting), %zu untried, %zu kind(s) not made again\n",
      road.name.c_str(), summary.points.size(), kinds.size(), summary.tried.size(),
      static_cast<long>(lasting), summary.untried.size(), not_made.size());
  for (const auto& kind : not_made)
    std::printf("[ faults   ]   not made again: %s\n", kind.c_str());
  if (!summary.untried.empty()) {
    ADD_FAILURE() << road.name << ": " << summary.untried.size()
                  << " point(s) of the run without a failing write were never struck by one "
                     "(list one as alike another in the road when its number follows timing):\n"
                  << joined(summary.untried);
  }
  return summary;
}

}  // namespace

KillPointSummary enumerate_kill_points(const KillPointRoad& road, PointMode mode) {
  // A point named for replay belongs to one mode; the other's instance has
  // nothing to do.
  if (const auto asked = kill_point_asked();
      asked && parse_fault_point(*asked).has_value() != (mode == PointMode::FailingWrite)) {
    std::printf("[ killpts  ] %s: %s is no point of the %s mode\n", road.name.c_str(),
                asked->c_str(), point_mode_name(mode));
    return {};
  }
  if (mode == PointMode::FailingWrite) return enumerate_failing_writes(road);
  KillPointSummary summary;
  std::vector<std::string> unsynced;
  std::vector<std::string> due;
  std::string unsynced_end;
  {
    SCOPED_TRACE(road.name + ": the run without a kill");
    const Run whole = run_once(road, "");
    if (!whole.result.permitted) return summary;
    road.finish(0, whole.result);
    // A road that fails without a kill would fail after each kill the same
    // way: its kills tell nothing more.
    if (::testing::Test::HasFailure()) return summary;
    summary.points = whole.points;
    unsynced = whole.unsynced;
    due = whole.due;
    unsynced_end = whole.unsynced_end;
  }
  const auto scope = kill_point_scope();
  if (scope == KillPointScope::List) {
    // Each point with what a power loss there would take back.
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < summary.points.size(); ++i) {
      const std::string taken = i < unsynced.size() ? unsynced[i] : "";
      const std::string costliest = i < due.size() ? due[i] : "";
      lines.push_back(summary.points[i] + (taken.empty() ? "" : "\t[" + taken + "]") +
                      (costliest.empty() ? "" : "\tcostliest for: " + costliest));
    }
    if (!unsynced_end.empty()) lines.push_back(std::string(END) + "\t[" + unsynced_end + "]");
    std::printf("[ killpts  ] %s: %zu named points\n%s", road.name.c_str(), summary.points.size(),
                joined(lines).c_str());
    return summary;
  }
  const auto seed = test_seed().value_or(0);
  std::vector<std::string> queue;
  if (scope == KillPointScope::One) {
    queue.push_back(*kill_point_asked());
  } else if (scope == KillPointScope::All) {
    queue = summary.points;
  } else {
    queue = sample_kill_points(summary.points, seed);
  }
  // The power losses: at the first point of each state a loss could take
  // back, and at the point after each unsynced write's writer made its next
  // move (see Unsynced), every process killed, the unsynced files cut (to
  // nothing, to half, one byte short: all three in the whole enumeration,
  // one by the seed in a sample) and the unsynced renames undone.
  const auto is_power = [](const std::string& name) {
    return name.find(POWER) != std::string::npos;
  };
  if (road.power_loss && scope != KillPointScope::One) {
    std::set<std::string> states;
    std::vector<std::string> losses;
    for (std::size_t i = 0; i < summary.points.size() && i < unsynced.size(); ++i) {
      if (unsynced[i].empty() || !states.insert(unsynced[i]).second) continue;
      for (int l = 0; l < 3; ++l) {
        if (scope == KillPointScope::Sample && l != static_cast<int>((seed + states.size()) % 3)) {
          continue;
        }
        losses.push_back(summary.points[i] + std::string(POWER) + POWER_LENGTHS[l]);
      }
    }
    // A sample tries a few of them, moved by the seed.
    if (scope == KillPointScope::Sample && losses.size() > POWER_LOSS_SAMPLE) {
      std::vector<std::string> some;
      for (std::size_t n = 0; n < POWER_LOSS_SAMPLE; ++n) {
        some.push_back(losses[(seed + n * losses.size() / POWER_LOSS_SAMPLE) % losses.size()]);
      }
      losses = some;
    }
    queue.insert(queue.end(), losses.begin(), losses.end());
    // Each unsynced write at its costliest moment, on every run: a write
    // that should have been synced is lost there, and only there or a few
    // points after.
    std::size_t n = 0;
    for (std::size_t i = 0; i < summary.points.size() && i < due.size(); ++i) {
      if (due[i].empty()) continue;
      ++n;
      for (int l = 0; l < 3; ++l) {
        if (scope == KillPointScope::Sample && l != static_cast<int>((seed + n) % 3)) continue;
        queue.push_back(summary.points[i] + std::string(POWER) + POWER_LENGTHS[l]);
      }
    }
    // And once the run is over: what it reported done must have been synced.
    if (!unsynced_end.empty()) {
      for (int l = 0; l < 3; ++l) {
        if (scope == KillPointScope::Sample && l != static_cast<int>(seed % 3)) continue;
        queue.push_back(std::string(END) + std::string(POWER) + POWER_LENGTHS[l]);
      }
    }
  }
  // A sample wants each kind tried, and each move; the whole enumeration
  // each point.
  const auto key = [&](const std::string& name) {
    return scope == KillPointScope::Sample && !is_power(name) && !is_move(name) ? point_kind(name)
                                                                                : name;
  };
  std::set<std::string> queued(queue.begin(), queue.end());
  // What a power loss at `point` takes back, as the clean run saw it.
  const auto unsynced_of = [&](const std::string& point) {
    const std::string name = point.substr(0, point.find(POWER));
    if (name == END) return unsynced_end;
    for (std::size_t i = 0; i < summary.points.size() && i < unsynced.size(); ++i) {
      if (summary.points[i] == name) return unsynced[i];
    }
    return std::string("?");
  };
  std::set<std::string> tried;
  std::set<std::string> tried_keys;
  // Kinds tried and made by no run of those tries at all: the road makes
  // them only at times (SQLite's checkpoint as the last connection closes,
  // a marker only a spooled row leaves, say).
  std::set<std::string> not_made;
  // Points a killed run showed that the clean one did not: tried too (all
  // of them in the whole enumeration), though none is owed.
  const std::size_t cap = 3 * summary.points.size() + 20;
  long k = 0;
  // KIV_KILL_POINTS_FAIL_FAST: no more points once one failed (to learn
  // whether a road catches a fault, not every point that does).
  const char* fail_fast_env = std::getenv("KIV_KILL_POINTS_FAIL_FAST");
  const bool fail_fast = fail_fast_env != nullptr && *fail_fast_env != '\0';
  const auto stop = [&] {
    return ::testing::Test::HasFatalFailure() || (fail_fast && ::testing::Test::HasFailure());
  };
  for (std::size_t i = 0; i < queue.size() && !stop(); ++i) {
    if (tried_keys.count(key(queue[i])) != 0) continue;
    // A run whose calls follow timing may not reach the point: once more
    // (a sample then takes its kind's first occurrence, which every run
    // that makes the kind reaches).
    const bool again_first = scope == KillPointScope::Sample && !is_power(queue[i]);
    bool made = false;
    for (int attempt = 0; attempt < (again_first ? 3 : 2); ++attempt) {
      const std::string point =
          attempt == 0 || !again_first ? queue[i] : point_kind(queue[i]) + "#1";
      ++k;
      SCOPED_TRACE(road.name + (is_power(point) ? ": power lost before " : ": killed before ") +
                   point + " (replay: " + KILL_POINTS_ENV + "='" + point + "'; seed " +
                   std::to_string(seed) + ")" +
                   (is_power(point) ? "; taken back: " + unsynced_of(point) : ""));
      const Run run = run_once(road, point);
      road.finish(k, run.result);
      if (scope == KillPointScope::All) {
        for (const auto& seen : run.points) {
          if (queue.size() < cap && queued.insert(seen).second) queue.push_back(seen);
        }
      }
      made = made || std::any_of(run.points.begin(), run.points.end(), [&](const std::string& p) {
               return point_kind(p) == point_kind(point);
             });
      if (run.result.killed) {
        tried.insert(point);
        tried_keys.insert(key(point));
        summary.tried.push_back(point);
        break;
      }
      if (stop()) break;
    }
    if (!is_power(queue[i]) && !made && tried_keys.count(key(queue[i])) == 0) {
      not_made.insert(point_kind(queue[i]));
    }
  }
  if (stop()) return summary;

  // What the clean run named and no kill reached.
  const auto excused = excused_by_alike(road, tried);
  std::set<std::string> owed;
  if (scope == KillPointScope::All) {
    owed.insert(summary.points.begin(), summary.points.end());
  } else {
    for (const auto& point : queue) {
      if (!is_power(point)) owed.insert(point);
    }
  }
  // A sample owes one occurrence of each kind: when the one it drew is not
  // reached (its number follows timing), another of the same kind serves.
  std::set<std::string> tried_kinds;
  for (const auto& t : tried) tried_kinds.insert(point_kind(t));
  const auto kind_served = [&](const std::string& point) {
    return scope != KillPointScope::All && tried_kinds.count(point_kind(point)) != 0;
  };
  for (const auto& point : owed) {
    if (tried_keys.count(key(point)) == 0 && !excused(point) && !kind_served(point) &&
        not_made.count(point_kind(point)) == 0) {
      summary.untried.push_back(point);
    }
  }
  std::set<std::string> kinds;
  for (const auto& point : summary.points) kinds.insert(point_kind(point));
  const auto losses = std::count_if(summary.tried.begin(), summary.tried.end(), is_power);
  std::printf(
      "[ killpts  ] %s: %zu named points (%zu kinds), %zu tried (%ld of them power losses), %zu "
      "untried, %zu kind(s) not made again\n",
      road.name.c_str(), summary.points.size(), kinds.size(), summary.tried.size(),
      static_cast<long>(losses), summary.untried.size(), not_made.size());
  for (const auto& kind : not_made)
    std::printf("[ killpts  ]   not made again: %s\n", kind.c_str());
  if (!summary.untried.empty()) {
    ADD_FAILURE() << road.name << ": " << summary.untried.size()
                  << " point(s) of the run without a kill were never reached by a kill (list "
                     "one as alike another in the road when its number follows timing):\n"
                  << joined(summary.untried);
  }
  return summary;
}

}  // namespace testing_support
