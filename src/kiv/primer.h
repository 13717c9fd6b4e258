// The one-time primer: once the plugin is installed on a machine, the first
// fresh user session hands Claude a <nuq-primer> block that has it ask the
// user whether they want a short getting-started list, and print that list
// verbatim on "Yes". The block says the primer is never offered again, so it
// is shown once per machine.
//
// Shared file: the marker "primer-shown" in the home directory records that
// the primer has been shown. It is created with an exclusive create, so of
// several sessions starting at once exactly one shows the primer; once it
// exists no session shows it again. It is never removed.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

namespace kiv::primer {

/// The marker's file name in the home directory.
inline constexpr std::string_view PRIMER_MARKER_NAME = "primer-shown";

/// The <nuq-primer> block with the running version; no line end after its
/// closing tag.
std::string build_primer_body();

/// home/primer-shown
std::filesystem::path primer_marker_path();

/// Creates the marker; true only for the one caller that created it. Any
/// failure (the marker exists, the home cannot be written) answers false:
/// rather no primer than a primer shown twice.
bool claim_primer();

/// The session-start step: when claim_primer() succeeds, writes the block to
/// `out` as one SessionStart hook output line. True when it was written.
bool show_primer_once(std::FILE* out);

}  // namespace kiv::primer
