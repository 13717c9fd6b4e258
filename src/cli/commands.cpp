/*
 * Turns parser matches into command records and prints those records as diagnostic text. Both
 * directions walk a case's `fields`: the conversion picks the case by subcommand name and lets
 * overload resolution choose a `fill` for each field type, while the printing does the same with
 * `put`. `Live` makes both recursive, since its one field is itself a record with cases. Errors
 * travel back as values in `Converted`, and the first one ends the conversion.
 */
#include "cli/commands.h"

#include <cstdio>

#include "cli/decimal.h"
#include "cli/matches.h"

namespace cli {

ConversionError ConversionError::missing_required_argument(std::string_view id) {
  return {Kind::MissingRequiredArgument,
          "the following required argument was not provided: " + std::string(id)};
}

ConversionError ConversionError::invalid_subcommand(std::string_view name) {
  return {Kind::InvalidSubcommand, "the subcommand '" + std::string(name) + "' wasn't recognized"};
}

ConversionError ConversionError::missing_subcommand() {
  return {Kind::MissingSubcommand, "a subcommand is required but one was not provided"};
}

namespace {

// ---- Conversion from matches -------------------------------------------

using Missing = std::optional<ConversionError>;

// An id that is absent and one with an empty list both give null, so callers may take front() of a
// non-null result. The pointer refers into `m` and lasts only as long as that entry does.
const std::vector<std::string>* values_of(const Matches& m, std::string_view id) {
  auto it = m.values.find(id);
  if (it == m.values.end() || it->second.empty()) return nullptr;
  return &it->second;
}

// One overload per field type. A required field without a usable value gives
// the missing-argument error; an optional one stays empty. A value the field
// type cannot hold (only possible in matches that this tree did not produce)
// counts as not given.

Missing fill(const Matches& m, std::string_view id, std::string& field) {
  const auto* v = values_of(m, id);
  if (!v) return ConversionError::missing_required_argument(id);
  field = v->front();
  return std::nullopt;
}

Missing fill(const Matches& m, std::string_view id, bool& field) {
  const auto* v = values_of(m, id);
  // A flag has no implied default here: the matches must carry an explicit "false" for one that
  // was not given, or the conversion fails.
  if (!v || (v->front() != "true" && v->front() != "false")) {
    return ConversionError::missing_required_argument(id);
  }
  field = v->front() == "true";
  return std::nullopt;
}

// bool is an unsigned type as well, but the plain overload above is preferred to this template.
// Text that parse_decimal rejects ends in the same error as an absent value.
template <typename T>
requires std::is_unsigned_v<T> Missing fill(const Matches& m, std::string_view id, T& field) {
  const auto* v = values_of(m, id);
  std::optional<T> n = v ? parse_decimal<T>(v->front()) : std::nullopt;
  if (!n) return ConversionError::missing_required_argument(id);
  field = *n;
  return std::nullopt;
}

Missing fill(const Matches& m, std::string_view id, std::optional<std::string>& field) {
  if (const auto* v = values_of(m, id)) field = v->front();
  return std::nullopt;
}

Missing fill(const Matches& m, std::string_view id, std::optional<std::uint64_t>& field) {
  // Text that does not parse assigns an empty optional, so a bad number here is dropped without an
  // error.
  if (const auto* v = values_of(m, id)) field = parse_decimal<std::uint64_t>(v->front());
  return std::nullopt;
}

Missing fill(const Matches& m, std::string_view id, std::optional<std::filesystem::path>& field) {
  if (const auto* v = values_of(m, id)) field = std::filesystem::path(v->front());
  return std::nullopt;
}

// Takes the whole list, where the other overloads read only its first value. No values is no error
// and leaves the field as it was.
Missing fill(const Matches& m, std::string_view id, std::vector<std::string>& field) {
  if (const auto* v = values_of(m, id)) field = *v;
  return std::nullopt;
}

// The `live` group is a field of `Live` filled from the same matches: those
// of the `live` subcommand, whose chosen subcommand is the live case.
Missing fill(const Matches& m, std::string_view, LiveCommands& field) {
  auto converted = LiveCommands::from_matches(m);
  if (auto* err = std::get_if<ConversionError>(&converted)) return *err;
  field = std::get<LiveCommands>(std::move(converted));
  return std::nullopt;
}

// The fill overloads must stay declared above this template: argument-dependent lookup does not
// search the unnamed namespace, so one added below would not be found.
template <typename Case>
Converted<Case> convert_case(const Matches& m) {
  Case c{};
  Missing error;
  // `fields` cannot be stopped midway, so the check skips the remaining fields. The error reported
  // is thus the first in declaration order.
  Case::fields(c, [&](std::string_view id, auto& field) {
    if (!error) error = fill(m, id, field);
  });
  if (error) return *error;
  return c;
}

// Picks the first case whose name equals the chosen subcommand's name and
// converts that subcommand's matches into it.
template <typename Record>
Converted<Record> convert_chosen(const Matches& m) {
  if (m.subcommand.empty() || !m.subcommand_matches) return ConversionError::missing_subcommand();
  // Stays empty until a name matches, which keeps "no such case" apart from a case that failed to
  // convert.
  std::optional<Converted<Record>> out;
  for_each_case<typename Record::Variant>([&](auto tag) {
    using Case = typename decltype(tag)::type;
    if (out || m.subcommand != Case::NAME) return;
    auto converted = convert_case<Case>(*m.subcommand_matches);
    // Converted<Case> and Converted<Record> are different variants, so the error is taken out and
    // wrapped again. For `live start` without an id, Start's missing-argument error passes through
    // the Live field and out of the root conversion unchanged.
    if (auto* err = std::get_if<ConversionError>(&converted)) {
      out = *err;
    } else {
      out = Record{std::get<Case>(std::move(converted))};
    }
  });
  if (!out) return ConversionError::invalid_subcommand(m.subcommand);
  return std::move(*out);
}

template <typename Variant>
bool is_case_name(std::string_view name) {
  bool found = false;
  for_each_case<Variant>([&](auto tag) { found = found || decltype(tag)::type::NAME == name; });
  return found;
}

// ---- Diagnostic text -----------------------------------------------------

void put(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// This exact match is needed: a std::string converts equally well to string_view and to path, and
// the call would be ambiguous without it.
void put(std::string& out, const std::string& s) { put(out, std::string_view(s)); }
void put(std::string& out, bool b) { out += b ? "true" : "false"; }
void put(std::string& out, std::uint64_t n) { out += std::to_string(n); }
void put(std::string& out, std::uint32_t n) { out += std::to_string(n); }
void put(std::string& out, const std::filesystem::path& p) { put(out, p.native()); }
void put(std::string& out, const LiveCommands& live) { out += live.debug_fmt(); }

void put(std::string& out, const std::vector<std::string>& list) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ", ";
    put(out, list[i]);
  }
  out += ']';
}

// Calls put again on the held value, so a string inside is still quoted and escaped: Some("B").
template <typename T>
void put(std::string& out, const std::optional<T>& v) {
  if (!v) {
    out += "None";
    return;
  }
  out += "Some(";
  put(out, *v);
  out += ')';
}

template <typename Case>
std::string case_fmt(const Case& c) {
  std::string out(Case::CASE);
  bool first = true;
  Case::fields(c, [&](std::string_view id, const auto& field) {
    // The opening brace comes with the first field. For a case without fields `first` stays true,
    // and no closing brace is added either.
    out += first ? " { " : ", ";
    first = false;
    out += id;
    out += ": ";
    put(out, field);
  });
  if (!first) out += " }";
  return out;
}

}  // namespace

std::string LiveCommands::debug_fmt() const {
  return std::visit([](const auto& c) { return case_fmt(c); }, value);
}

bool LiveCommands::has_subcommand(std::string_view name) { return is_case_name<Variant>(name); }

Converted<LiveCommands> LiveCommands::from_matches(const Matches& live) {
  return convert_chosen<LiveCommands>(live);
}

std::string Commands::debug_fmt() const {
  return std::visit([](const auto& c) { return case_fmt(c); }, value);
}

bool Commands::has_subcommand(std::string_view name) { return is_case_name<Variant>(name); }

Converted<Commands> Commands::from_matches(const Matches& root) {
  return convert_chosen<Commands>(root);
}

std::string Cli::debug_fmt() const {
  return command ? "Cli { command: Some(" + command->debug_fmt() + ") }" : "Cli { command: None }";
}

Converted<Cli> Cli::from_matches(const Matches& root) {
  Cli cli;
  // An unknown name is filtered out here and leaves the command absent instead of giving
  // InvalidSubcommand. A known name without matches of its own still fails, with
  // MissingSubcommand, and an unknown name under `live` is still an error.
  if (!root.subcommand.empty() && Commands::has_subcommand(root.subcommand)) {
    auto converted = Commands::from_matches(root);
    if (auto* err = std::get_if<ConversionError>(&converted)) return *err;
    cli.command = std::get<Commands>(std::move(converted));
  }
  return cli;
}

}  // namespace cli
