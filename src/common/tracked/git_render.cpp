// The three text forms of a Stamp (declared in git.h).
#include <utility>
#include <vector>

#include "common/messaging/event_escape.h"
#include "common/text/utf8.h"
#include "common/tracked/git.h"

namespace common::git {

namespace {

/// `value` with every carriage return and line feed written as a blank: a
/// folder name or COMPUTERNAME may hold one, and neither an EVENT line nor a
/// front-matter line may be split by a value.
std::string on_one_line(std::string_view value) {
  std::string out(value);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

/// (name, value) of each field that is rendered, in the fixed order.
std::vector<std::pair<std::string_view, std::string_view>> fields(const Stamp& s) {
  std::vector<std::pair<std::string_view, std::string_view>> out = {{"machine", s.machine},
                                                                    {"project", s.project}};
  if (s.branch) out.emplace_back("branch", *s.branch);
  if (s.head_sha) out.emplace_back("head_sha", *s.head_sha);
  if (s.head_subject) out.emplace_back("head_subject", *s.head_subject);
  return out;
}

}  // namespace

std::string event_attrs(const Stamp& stamp) {
  std::string out;
  for (const auto& [name, value] : fields(stamp)) {
    out += ' ';
    out += name;
    out += "=\"";
    out += event_attr_escape(on_one_line(value));
    out += '"';
  }
  return out;
}

std::string commit_trailers(const Stamp& stamp, TrailerScope scope) {
  std::string out = "Machine: " + trailer_value(stamp.machine);
  if (scope == TrailerScope::Agent) out += "\nProject: " + trailer_value(stamp.project);
  if (stamp.branch) out += "\nBranch: " + trailer_value(*stamp.branch);
  if (stamp.head_sha) out += "\nHead-SHA: " + trailer_value(*stamp.head_sha);
  if (stamp.head_subject) out += "\nHead-Subject: " + trailer_value(*stamp.head_subject);
  return out;
}

std::string yaml_frontmatter(const Stamp& stamp) {
  std::string out = "---\n";
  for (const auto& [name, value] : fields(stamp)) {
    out += name;
    out += ": ";
    out += yaml_quote(on_one_line(value));
    out += '\n';
  }
  out += "---\n";
  return out;
}

std::string yaml_quote(std::string_view value) {
  const bool needs = value.find_first_of(":#\"") != std::string_view::npos ||
                     (!value.empty() && (value.front() == ' ' || value.back() == ' '));
  if (!needs) return std::string(value);
  std::string out = "\"";
  for (const char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

std::string trailer_value(std::string_view value) {
  return std::string(utf8::trim_white_space_end(utf8::first_line(value)));
}

}  // namespace common::git
