// CLI11 for the parser's files, without the standard streams or its own
// objects constructed at start-up.
//
// CLI11 includes <iostream>, and with this standard library every file that
// includes it constructs std::ios_base::Init before main: the classic locale,
// its facets and the eight standard streams. In a process that never writes
// through a stream (every hook, every send) that was a fifth of the
// instructions and a dozen page faults. kiv prints through stdio; CLI11 only
// reaches the streams from App::exit, its timers and its warnings for
// deprecated options, and every parser kiv builds constructs them first
// (`prepare_parser`), so a stream is never used before it exists.
//
// Include this instead of <CLI/CLI.hpp>, before any header that includes
// <iostream>.
#pragma once

#include <version>  // names the standard library, for the test below

#if defined(__GLIBCXX__) && !defined(_GLIBCXX_IOSTREAM)
#include <istream>
#include <ostream>

// What <iostream> declares, without its static initialiser.
// clang-format off
#define _GLIBCXX_IOSTREAM 1
namespace std _GLIBCXX_VISIBILITY(default) {
_GLIBCXX_BEGIN_NAMESPACE_VERSION
extern istream cin;
extern ostream cout;
extern ostream cerr;
extern ostream clog;
extern wistream wcin;
extern wostream wcout;
extern wostream wcerr;
extern wostream wclog;
_GLIBCXX_END_NAMESPACE_VERSION
}  // namespace std
// clang-format on
#endif

#include <CLI/CLI.hpp>

namespace cli {

/// Constructs, once, the standard streams and the objects that the files
/// built on CLI11 define at namespace scope (CLI11's stock validators among
/// them), which the build keeps from being constructed before main
/// (cmake/parser_init.cmake). Call before CLI11 is used: every parser kiv
/// builds does. A global of those files is therefore never for code that
/// may run without a parser.
void prepare_parser();

}  // namespace cli
