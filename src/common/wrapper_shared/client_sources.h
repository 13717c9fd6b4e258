// What kiv's own runs of the Claude client (the psyche's turns, the echo
// commune's model) may read besides what kiv hands them: the user's own
// settings in the client's configuration folder, and nothing found by
// walking folders.
//
// Left to itself the client reads every CLAUDE.md (and CLAUDE.local.md,
// .claude/CLAUDE.md, .claude/rules/) from its working folder up to "/",
// and the project's .claude/settings.json and settings.local.json there.
// Its working folder is the store under the kiv home, and a home may sit
// under a shared folder such as /tmp: another user's /tmp/CLAUDE.md would
// reach every turn, and a settings file they left in the store would run
// its hooks as us. So each run names its sources:
//
//   --setting-sources user          only the user's own settings file; the
//                                   client also skips every memory file
//                                   outside the configuration folder then
//   CLAUDE_CODE_DISABLE_CLAUDE_MDS=1  no memory file at all, in case a
//                                   client reads them apart from its
//                                   setting sources
//
// A client too old to know the option refuses to run rather than read what
// it was told not to. The psyche's own instructions come on its standard
// input, never from a memory file, so nothing of ours is lost.
#pragma once

#include <string>
#include <vector>

#include "common/platform/spawn.h"

namespace common::client_sources {

/// The options that keep the client to the user's own settings:
/// "--setting-sources", "user".
std::vector<std::string> own_sources_args();

/// The environment that keeps every memory file out:
/// CLAUDE_CODE_DISABLE_CLAUDE_MDS=1.
common::spawn::EnvList own_sources_env();

}  // namespace common::client_sources
