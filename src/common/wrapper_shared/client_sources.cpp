/*
 * Supplies the fixed arguments and environment entry that limit which settings and memory files a
 * client run reads.
 */
#include "common/wrapper_shared/client_sources.h"

namespace common::client_sources {

std::vector<std::string> own_sources_args() { return {"--setting-sources", "user"}; }

common::spawn::EnvList own_sources_env() { return {{"CLAUDE_CODE_DISABLE_CLAUDE_MDS", "1"}}; }

}  // namespace common::client_sources
