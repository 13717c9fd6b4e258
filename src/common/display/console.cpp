/*
 * Builds each notice as one string and hands it to the stream whole. The write functions ask
 * wants_colour about the very stream they write to, and the eprint functions pass them standard
 * error. The environment and the stream are looked at again for every line, so nothing is
 * remembered between notices.
 */
#include "common/display/console.h"

#include "common/core/env.h"
#include "common/platform/terminal.h"

namespace common::console {

namespace {

constexpr std::string_view kCyan = "\x1b[36m";
constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kReset = "\x1b[0m";
// U+26A0 without a variation selector.
constexpr std::string_view kWarningSign = "\xe2\x9a\xa0";

std::string line_of(std::string_view colour, std::string_view lead, std::string_view message,
                    bool use_colour) {
  std::string line;
  // Reserves for the coloured form; the two ones are the space after the lead and the line feed.
  line.reserve(colour.size() + lead.size() + 1 + message.size() + kReset.size() + 1);
  if (use_colour) line += colour;
  line += lead;
  line += ' ';
  line += message;
  if (use_colour) line += kReset;
  line += '\n';
  return line;
}

void write_whole(std::FILE* out, const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), out);
  // Pushes the line out of the stdio buffer now, so it does not wait there when the stream is a
  // file or a pipe.
  std::fflush(out);
}

}  // namespace

std::string status_line(std::string_view icon, std::string_view message, bool colour) {
  return line_of(kCyan, icon, message, colour);
}

std::string warning_line(std::string_view message, bool colour) {
  return line_of(kRed, kWarningSign, message, colour);
}

bool wants_colour(std::FILE* out) {
  // A value that is not valid text still counts as set.
  if (env::is_present("NO_COLOR") && env::get("NO_COLOR") != std::string()) return false;
  return terminal::is_terminal(out);
}

void write_status_line(std::FILE* out, std::string_view icon, std::string_view message) {
  write_whole(out, status_line(icon, message, wants_colour(out)));
}

void write_warning_line(std::FILE* out, std::string_view message) {
  write_whole(out, warning_line(message, wants_colour(out)));
}

void eprint_status_line(std::string_view icon, std::string_view message) {
  write_status_line(stderr, icon, message);
}

void eprint_warning_line(std::string_view message) { write_warning_line(stderr, message); }

}  // namespace common::console
