// Kill points: runs one road of the system (a command that hands over a
// message or an input) again and again under the call tracer, each time
// killing one of its programs (SIGKILL) right before one of its
// state-changing calls, and after each run lets the road finish the way a
// user's machine would and checks its promise. A kill before a call is a
// crash after everything before it reached the kernel: the states a crash
// can leave on disk, in the order the program made them.
//
// A state-changing call (StateChangeWatch) is a write to a file or socket, a
// rename, an unlink, a link, a folder made, a time set, a sync, a truncate
// (an open with O_TRUNC too), a send, a socket's shut down or close after it
// wrote, a signal sent. Writes to the traced program's own standard error
// are not (nothing reads them).
//
// Each such call is a named point: who made it (the program and, for kiv,
// its command), the call, what it acts on (a path with the home, the user's
// home and the working folder written as <home>, <user-home>, <cwd> and
// every run of digits or hex as `*`, so a temporary file's name is the same
// from run to run; "tcp" for a connection, "<stdout>" for the program's
// output), and its occurrence among calls of that same name:
//
//   kiv poll:renameat:<home>/x/pending-turn.json.*.tmp->pending-turn.json#2
//
// The names of the run without a kill are the road's points. A point's
// kind is its name without the occurrence.
//
// KIV_KILL_POINTS=all tries every point: killed at each, in the clean run's
// order, and at every point a killed run showed that the clean one did not
// (a road whose calls vary from run to run); the enumeration fails when a
// point of the clean run was never reached by a kill, unless the road lists
// it as alike one that was (`alike`). KIV_KILL_POINTS=<name> tries that one
// point alone (to replay a failure; every failure names its point), and
// KIV_KILL_POINTS=list prints the points (each with what a power loss
// there takes back) and tries none. Without the variable a sample: one
// occurrence of every kind, moved by the test's seed (its first occurrence
// when that one is not reached), and every occurrence of a move (is_move:
// a removal, a rename, an answer on a connection, a line to a pipe), so
// each program × call × file is tried on every run of the suite, and each
// window between two moves, while the full one (ctest -L killpoints) tries
// them all. In either, a kind that no try at it made at all (a call the
// road makes only at times, such as SQLite's checkpoint when the last
// connection to a database closes) is named, not failed. A road whose run
// without a kill fails is killed nowhere (each kill would fail the same
// way), and with KIV_KILL_POINTS_FAIL_FAST set an enumeration ends at its
// first failed point (whether a road catches a fault, not every point that
// does).
//
// A kill is not the only fault: a power loss also takes back what was not
// synced. At the first point of each such state the run tries, besides the
// kill, a power loss ("<point>+power@0", "@half", "@less1"): every traced
// process killed there, each file of the home or the working folder written
// since its last fsync cut to that length (never below the length that
// fsync flushed), each rename since its folder's last fsync undone (the
// name back to what it held); a sample tries six of those states, moved by
// the seed. Such a loss costs most right after the
// process that made an unsynced write moves on as if it were safe (deletes
// the other copy, answers its sender, renames another file): each unsynced
// write is also tried at the point after its writer's next move, on every
// run of the sample too (one length, by the seed). And a power loss once
// the run is over ("<end>+power@..."), every process ended: what they
// reported done must be on disk by then. Of SQLite's files a power loss
// takes back what a traced connection committed to a write-ahead log since
// the log's last sync (a connection at synchronous=NORMAL does not sync at
// its commits; one at FULL does), and never what another process wrote or
// synced there (support/log_power_loss.h); the rest is left to SQLite's
// guarantees.
//
// Nor is a kill the only way a write goes wrong: a disk fills, runs out of
// inodes, or fails. The failing-write mode (PointMode::FailingWrite, a test
// instance of its own) runs the same road with, at each point, the call
// made to fail instead of a kill: it answers ENOSPC or EIO without running,
// once ("<point>+ENOSPC", "<point>+EIO": that call alone) or lasting
// ("<point>+ENOSPC...", "<point>+EIO...": that call and from then on every
// call that writes the file system: a write to a file, a sync, a rename, an
// open that creates or empties, a folder made, a link, a truncate, an
// allocation of a file's blocks; with EIO
// also a removal and any open of a file under <home>; a lasting ENOSPC lets
// through what a full disk does: a write over bytes the file holds, a cut,
// an open of a file that is there). A lasting fault ends
// with the traced program (a foreground road) or when the road clears it
// (`during`, once the program showed it holds), and the program must go on
// by itself. Its points are the calls on the file system under <home>,
// <user-home> or <cwd> where such an error is real (ENOSPC: what takes
// room; EIO: any of them): not a socket, a pipe, the program's output nor a
// signal. Opens that only read a file under <home> are points of this mode
// alone ("openat(r)", and "openat(c)" for one that may create the file),
// so the kill mode's points stay as they are. SQLite's files are points
// too: kiv reports its SQLITE_FULL and SQLITE_IOERR as it does the others.
// The road's `finish` sees the fault in TraceResult::fault (and `killed`
// false): nothing was killed, so no message or input may come out twice,
// unless the traced command said it did not do its job (exit non-zero,
// and a line on its standard error naming the file and the cause); every
// such command says so (expect_done_or_told). KIV_KILL_POINTS=<name> with
// the mode's suffix replays one; a sample tries one of each kind and every
// move, the error and once-or-lasting drawn by the seed, and, as named,
// each failing write that tests/killpoints/faults/failing_writes.txt lists
// for its test (one its run did not reach is named, not failed); the whole
// enumeration every point with each error that is real for it, once and
// lasting. A whole enumeration of this mode can be split over processes:
// with KIV_KILL_POINTS_SHARD=i/n (1 <= i <= n) each tries its part of the
// points (by a hash of the point's name, or of its kind for a point an
// alike pattern names) and counts only its own as never struck; the n
// parts together try every point once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "support/syscall_trace.h"

namespace testing_support {

/// Whether to try every kill point, a sample, or the one named.
enum class KillPointScope { Sample, All, One, List };

/// What a road's runs do at their points: a kill (and a power loss), or a
/// failing write.
enum class PointMode { Kill, FailingWrite };

/// The test name a mode gives its instance ("Kill", "FailingWrite").
const char* point_mode_name(PointMode mode);

/// How a test's parameter prints the mode.
void PrintTo(PointMode mode, std::ostream* os);

/// What `during` is handed: the traced program and the run's fault.
struct DuringRun {
  pid_t pid = 0;
  /// Answers once the traced program has ended (a kill landed before it
  /// got where `during` waits for).
  std::function<bool()> ended;
  /// The run's failing-write fault (none in a kill's run), and the point
  /// it strikes first.
  std::optional<WriteFault> fault;
  std::string point;
  /// How many calls the fault made fail so far.
  std::function<long()> failed;
  /// Ends a lasting fault: the calls from then on run. Does nothing in a
  /// run without one.
  std::function<void()> clear_fault;

  /// Whether a lasting fault holds the program: it struck, and the program
  /// went on trying (HOLDING more calls failed since). A road waits for
  /// this (or its own sign of the program holding) before it clears the
  /// fault.
  bool held() const;
  /// Waits, generously bounded, until the program holds (held()), or
  /// `done` holds, or the program ended; then clears the fault if it
  /// struck. A run without a lasting fault waits for nothing.
  void clear_when_held(const std::function<bool()>& done) const;
};

/// The failed calls after the first that show a lasting fault holds the
/// program (it retries, backing off, rather than going on without them).
inline constexpr long HOLDING = 2;

/// The variable that asks for every kill point ("all") or names one.
inline constexpr const char* KILL_POINTS_ENV = "KIV_KILL_POINTS";

/// All when KIV_KILL_POINTS is "all", List when it is "list" (the clean
/// run's points printed, none tried), One when it names a point, else
/// Sample.
KillPointScope kill_point_scope();

/// The one kill point KIV_KILL_POINTS names, if it names one.
std::optional<std::string> kill_point_asked();

struct KillPointRoad {
  /// Named in failures and in the road's summary line.
  std::string name;
  /// Sets the road up afresh (its own home) and says what to run traced.
  std::function<TraceRequest()> start;
  /// Called after the traced run: lets the road finish (the next reader
  /// runs, the next hook, a revive) and checks the promise with the test's
  /// assertions. `k` is the kill's place among the runs (0: the run that
  /// was not killed); the point's name is in the scoped trace.
  std::function<void(long k, const TraceResult& run)> finish;
  /// When set, the traced program runs in the background (its tracer in a
  /// process of its own) while this acts on it from the test (see
  /// DuringRun); in a failing-write run with a lasting fault it clears the
  /// fault once the program shows it holds. The run's result is taken
  /// after `during` returns.
  std::function<void(const DuringRun& run)> during;
  /// When set, called by the tracer the moment the run's fault strikes:
  /// before the kill (or the power loss) at the point, or as the point's
  /// call is first made to fail, every other traced process where it is.
  /// Its answer comes back in TraceResult::at_fault: what the road can
  /// learn only then (say, which runs of a stand-in had started).
  std::function<std::string()> at_fault;
  /// When set, only the calls of the processes it accepts are kill points
  /// (say, a road's own programs and not the stand-ins they start).
  std::function<bool(pid_t pid)> counts;
  /// When set, sees each state-changing call the run lets through (so not
  /// the one it is killed before, nor one made to fail), at the call's
  /// entry, in order: what of the road reached the kernel before the kill.
  /// Only for roads without
  /// `during`, whose tracer is the test's own process.
  std::function<void(const SyscallEntry& entry)> made;
  /// Points that may go untried (ECMAScript patterns over point names): a
  /// point of the clean run that matches one passes untried when another
  /// occurrence of its kind that matches the same pattern was tried. For
  /// calls whose number follows timing (a log's line, a record rewritten
  /// as its process moves on), not for a road's moves.
  std::vector<std::string> alike;
  /// Whether power losses are tried too (see above): off for a road whose
  /// files are another program's (git's), left to its guarantees.
  bool power_loss = true;
};

/// Alike for every road: SQLite's own writes to a database and its
/// journal, write-ahead log and shared index (the spool, the registry),
/// and its syncs of the folder that holds them (kiv itself never calls
/// fdatasync) and, for the registry, the open of the kivery that each such
/// sync begins with (kiv syncs a perch's folder, never the kivery), whose
/// number follows what each connection finds (a checkpoint, a rebuilt
/// index, a journal made afresh); each kind is still tried.
inline constexpr const char* SQLITE_ALIKE[] = {
    R"(.*/(spool\.db|\.registry)(-wal|-shm|-journal)?#[0-9]+)",
    R"(.*:fdatasync:<home>/kivery(/[^/]+)?#[0-9]+)", R"(.*:openat\(r\):<home>/kivery#[0-9]+)"};

/// A `counts` that accepts the processes running `program`.
std::function<bool(pid_t)> runs_program(const std::string& program);

/// What an enumeration did.
struct KillPointSummary {
  /// The named points of the run that was not killed, in order.
  std::vector<std::string> points;
  /// The points a kill landed on, in order.
  std::vector<std::string> tried;
  /// Points of the clean run no kill reached (nor one alike).
  std::vector<std::string> untried;
};

/// Names the state-changing calls of one traced run (see above), or, for
/// the failing-write mode, the calls on the file system a fault may fail.
/// `places` are the prefixes written as names (<home> for the home's
/// path), longest first.
class PointNamer {
 public:
  explicit PointNamer(std::vector<std::pair<std::string, std::string>> places,
                      PointMode mode = PointMode::Kill);

  /// The name of the call at `entry`, or nothing when it is no point of
  /// the namer's mode.
  std::optional<std::string> name(const SyscallEntry& entry);

  /// `path` as a point names it.
  std::string normalised(const std::string& path) const;

 private:
  std::string who(pid_t pid) const;
  std::string fd_target(pid_t pid, int fd) const;
  std::string at_path(pid_t pid, long dirfd, std::uint64_t address) const;

  std::optional<std::string> fault_target(const SyscallEntry& entry, bool changes,
                                          std::string& call) const;
  std::optional<std::string> target_of(const SyscallEntry& entry) const;

  std::vector<std::pair<std::string, std::string>> places_;
  PointMode mode_;
  StateChangeWatch watch_;
  std::map<std::string, long> seen_;
};

/// The places a run in this process's environment names: NUQ_HOME, HOME
/// and `cwd` (the traced program's folder; this process's when empty).
std::vector<std::pair<std::string, std::string>> kill_point_places(const std::string& cwd);

/// A point's kind: its name without the occurrence.
std::string point_kind(const std::string& name);

/// Whether the point `name` is a move: a call that hands something on or
/// lets a copy go (a file removed, renamed, linked or cut by its open; a
/// write to or end of a connection, a pipe or the program's output; a
/// signal sent), as opposed to a write or sync of a file's content.
/// SQLite's own files make no moves.
bool is_move(const std::string& name);

/// The points a sample run tries among `points` with `seed`: one of each
/// kind, and every move, in the order of the points.
std::vector<std::string> sample_kill_points(const std::vector<std::string>& points,
                                            std::uint32_t seed);

/// The errors a failing write at point `name` (of the failing-write mode)
/// may answer: EIO for every such call, ENOSPC too for one that takes
/// room. Empty for a name that is no such point.
std::vector<int> fault_errors(const std::string& name);

/// Whether a lasting fault with `error` fails the call named `name` too.
bool fault_lasts_into(const std::string& name, int error);

/// The name a failing write at `point` has: "<point>+ENOSPC", "+EIO",
/// with "..." when it lasts.
std::string fault_point(const std::string& point, const WriteFault& fault);

/// The point and the fault a failing write's name holds; nothing when it
/// names no failing write.
std::optional<std::pair<std::string, WriteFault>> parse_fault_point(const std::string& name);

/// The failing writes a sample run tries among the mode's `points` with
/// `seed`: one of each kind and every move, each with an error and a
/// lasting drawn by the seed among those real for it.
std::vector<std::string> sample_fault_points(const std::vector<std::string>& points,
                                             std::uint32_t seed);

/// Whether `err` (a traced command's standard error) tells the user of a
/// failing write: a line naming a file and the cause (the error's text,
/// or SQLite's words for it).
bool tells_of_fault(const std::string& err, int error);

/// The run's command did its job (exit 0), or, in a failing-write run, it
/// said it did not (exit non-zero and a line on its standard error naming
/// the file and the cause). A killed run is not checked.
void expect_done_or_told(const TraceResult& run);

/// Whether `run` was a failing-write run whose command said it did not do
/// its job: the one case in which a message may come out once more.
bool told_of_fault(const TraceResult& run);

/// Runs `road` once without a fault, then with one at each chosen point (a
/// kill, or a failing write, by `mode`); stops at the first fatal test
/// failure. Prints one summary line; returns nothing useful when ptrace is
/// refused (the caller skips: see traced()).
KillPointSummary enumerate_kill_points(const KillPointRoad& road, PointMode mode = PointMode::Kill);

}  // namespace testing_support
