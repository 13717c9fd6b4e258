// The handlers of the context commands of `kiv live`: context-save,
// amend-signoff, psyche-download and suppress-drift. Each checks its id
// before anything becomes a path, calls its core, prints one line (the
// download prints its text as it is) and answers the exit status: 0 on
// success, 1 with the core's error text on standard error.
#pragma once

#include <string>
#include <vector>

#include "cli/commands.h"
#include "common/core/result.h"

namespace live::context {

/// The words of SUMMARY or MESSAGE joined by one blank; with no words, all
/// of standard input when it is not a terminal (else the empty text).
/// Fails as kiv::send::read_body_from_stdin does.
common::Result<std::string> words_or_stdin(const std::vector<std::string>& words);

/// Prints "context saved for <id>".
int run_save(const cli::LiveCommands::ContextSave& args);

/// Prints "context amended for <id>".
int run_amend_signoff(const cli::LiveCommands::AmendSignoff& args);

/// Prints the download text without adding a line feed (exit 0); with no
/// text, "NO-CONTEXT:<id> (no stored context)" on standard error only
/// (exit 0: a missing context is an answer the caller matches, not a
/// failure). An omitted SELF_ID is the session's live perch.
int run_download(const cli::LiveCommands::PsycheDownload& args);

/// Prints "drift suppressed for <id> in <project>".
int run_suppress_drift(const cli::LiveCommands::SuppressDrift& args);

}  // namespace live::context
