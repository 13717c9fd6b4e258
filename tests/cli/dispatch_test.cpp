// Every command reaches its handler; the commands not built yet reach the
// stand-in that says the command is not available.
#include "cli/dispatch.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "cli/parse.h"

namespace {

struct Route {
  // The full command line with the program name first, and enough arguments for the parser to
  // accept it; the values themselves are placeholders.
  std::vector<std::string> argv;
  // This must match the handler's own name to the letter, since it serves both as the key into
  // BUILT and as part of the expected message. Subcommands of `live` carry the prefix, which keeps
  // `live stop` apart from `stop`.
  std::string command;  // as the handler names it
};

// One row for each way to write a command, so an alias gets its own row with the canonical name
// beside it: both `send` and `deliver` expect "send". A new command needs a row here, and its name
// also goes into BUILT once it has a real handler.
const std::vector<Route> ROUTES = {
    {{"kiv", "setup", "A"}, "setup"},
    {{"kiv", "poll", "A"}, "poll"},
    {{"kiv", "send", "A"}, "send"},
    {{"kiv", "deliver", "A"}, "send"},
    {{"kiv", "ring", "A"}, "ring"},
    {{"kiv", "ask", "A"}, "ring"},
    {{"kiv", "list"}, "list"},
    {{"kiv", "whoami"}, "whoami"},
    {{"kiv", "stop"}, "stop"},
    {{"kiv", "cleanup-session"}, "cleanup-session"},
    {{"kiv", "gsd-setup"}, "gsd-setup"},
    {{"kiv", "reboot"}, "reboot"},
    {{"kiv", "signoff", "A"}, "signoff"},
    {{"kiv", "stash", "A"}, "stash"},
    {{"kiv", "reply", "A"}, "reply"},
    {{"kiv", "session-resume"}, "session-resume"},
    {{"kiv", "plugin-session-start"}, "plugin-session-start"},
    {{"kiv", "new-alarm", "A", "+1h"}, "new-alarm"},
    {{"kiv", "version-remind", "1.10.9"}, "version-remind"},
    {{"kiv", "hook-subagent-start"}, "hook-subagent-start"},
    {{"kiv", "hook-subagent-stop"}, "hook-subagent-stop"},
    {{"kiv", "list-working"}, "list-working"},
    {{"kiv", "_psyche-wrapper", "A", "1", "2", "S"}, "_psyche-wrapper"},
    {{"kiv", "_spine-wrapper", "A", "B"}, "_spine-wrapper"},
    {{"kiv", "_touch-wrapper", "A", "B"}, "_touch-wrapper"},
    {{"kiv", "hook-check"}, "hook-check"},
    {{"kiv", "hook-idle"}, "hook-idle"},
    {{"kiv", "hook-prompt"}, "hook-prompt"},
    {{"kiv", "doctor"}, "doctor"},
    {{"kiv", "_echo-commune", "U", "S", "P"}, "_echo-commune"},
    {{"kiv", "live", "start", "A"}, "live start"},
    {{"kiv", "live", "stop"}, "live stop"},
    {{"kiv", "live", "list"}, "live list"},
    {{"kiv", "live", "commune"}, "live commune"},
    {{"kiv", "live", "pulse-wait", "1"}, "live pulse-wait"},
    {{"kiv", "live", "list-psyches"}, "live list-psyches"},
    {{"kiv", "live", "context-save", "A"}, "live context-save"},
    {{"kiv", "live", "psyche-download"}, "live psyche-download"},
    {{"kiv", "live", "clear-psyche"}, "live clear-psyche"},
    {{"kiv", "live", "suppress-drift", "A", "P"}, "live suppress-drift"},
    {{"kiv", "live", "revive", "A"}, "live revive"},
    {{"kiv", "live", "boot-spine", "A"}, "live boot-spine"},
    {{"kiv", "live", "signoff", "A"}, "live signoff"},
    {{"kiv", "live", "amend-signoff", "A"}, "live amend-signoff"},
    {{"kiv", "live", "fork", "A", "B"}, "live fork"},
    {{"kiv", "live", "pick-spec"}, "live pick-spec"},
};

// Commands whose handlers are built are exercised by their own tests; the
// rest must reach the not-available handler under their own name.
const std::set<std::string> BUILT = {"setup",
                                     "poll",
                                     "send",
                                     "new-alarm",
                                     "ring",
                                     "list",
                                     "stop",
                                     "reply",
                                     "list-working",
                                     "cleanup-session",
                                     "whoami",
                                     "hook-check",
                                     "version-remind",
                                     "hook-subagent-start",
                                     "hook-subagent-stop",
                                     "hook-idle",
                                     "hook-prompt",
                                     "doctor",
                                     "live pick-spec",
                                     "plugin-session-start",
                                     "session-resume",
                                     "live context-save",
                                     "live psyche-download",
                                     "live suppress-drift",
                                     "live amend-signoff",
                                     "_echo-commune",
                                     "_psyche-wrapper",
                                     "signoff",
                                     "stash",
                                     "live start",
                                     "live stop",
                                     "live commune",
                                     "live revive",
                                     "live signoff",
                                     "live fork",
                                     "live list",
                                     "live pulse-wait",
                                     "live list-psyches",
                                     "live clear-psyche",
                                     "live boot-spine",
                                     "reboot",
                                     "_spine-wrapper",
                                     "_touch-wrapper"};

// Of the routes above only `gsd-setup` is absent from BUILT, so it is the one that goes through
// the parse and dispatch steps; the others are left at the lookup.
TEST(DispatchTest, EveryCommandReachesItsHandler) {
  for (const auto& r : ROUTES) {
    // Adds the command's name to any failure below, which would otherwise not show which row of
    // the loop it came from.
    SCOPED_TRACE(r.command);
    // Skips before anything is parsed or dispatched. dispatch runs the handler inside this test
    // process, and this test sets up no temporary home, so a built command missing from BUILT
    // would really run here.
    if (BUILT.count(r.command)) continue;
    auto outcome = cli::parse(r.argv);
    // ASSERT rather than EXPECT, because std::get below would throw on any other outcome. It
    // leaves the whole test, so the rows after a failed one are not tried.
    ASSERT_TRUE(std::holds_alternative<cli::Cli>(outcome));
    // Begins after the ASSERT, so that an early return cannot leave a capture open; GoogleTest
    // allows one capture of a stream at a time.
    testing::internal::CaptureStderr();
    int status = cli::dispatch(std::get<cli::Cli>(outcome));
    // Also ends the capture, which must happen in each round before the next one can start its
    // own.
    std::string err = testing::internal::GetCapturedStderr();
    // Status 1 tells an unavailable command from a usage error, which the executable reports with
    // 2.
    EXPECT_EQ(status, 1);
    // Compares the whole of standard error, so any extra output fails too. For `gsd-setup` the
    // text is "kiv: 'gsd-setup' is not available in this build" and a line feed.
    EXPECT_EQ(err, "kiv: '" + r.command + "' is not available in this build\n");
  }
}

}  // namespace
