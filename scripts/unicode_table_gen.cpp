// Build-time generator of the Unicode property tables in common/text/unicode.cpp.
// It reads three files of the Unicode Character Database as Debian's
// unicode-data package installs them and writes one C++ include file with
// sorted, merged code-point ranges, so no table is ever typed by hand and a
// newer database only needs a rebuild.
//
//   unicode_table_gen DerivedCoreProperties.txt extracted/DerivedGeneralCategory.txt
//                     PropList.txt OUTPUT
//
// Tables written:
//   GRAPHEME_EXTEND_RANGES       property Grapheme_Extend
//   OTHER_OR_SEPARATOR_RANGES    general categories Cc Cf Cs Co Cn Zl Zp Zs
//   WHITE_SPACE_RANGES           property White_Space
// and UNICODE_DATA_VERSION, the version named in the files' headers (all
// three must name the same one). Any malformed line or missing file stops
// the build with a message.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using Range = std::pair<std::uint32_t, std::uint32_t>;

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "unicode_table_gen: %s\n", message.c_str());
  std::exit(1);
}

std::string trim(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  const auto last = s.find_last_not_of(" \t\r");
  return s.substr(first, last - first + 1);
}

std::uint32_t parse_code_point(const std::string& hex, const std::string& where) {
  if (hex.empty() || hex.size() > 6 ||
      hex.find_first_not_of("0123456789ABCDEFabcdef") != std::string::npos) {
    die("bad code point '" + hex + "' in " + where);
  }
  const auto value = static_cast<std::uint32_t>(std::stoul(hex, nullptr, 16));
  if (value > 0x10FFFF) die("code point out of range in " + where);
  return value;
}

struct ParsedFile {
  std::string version;
  // (range, value of the second field) for every data line.
  std::vector<std::pair<Range, std::string>> entries;
};

// Reads "XXXX(..YYYY) ; Value # comment" lines; the version comes from the
// first line, "# <Name>-<version>.txt".
ParsedFile parse_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) die("cannot read " + path + " (install the unicode-data package)");
  ParsedFile parsed;
  static const std::regex kHeader(R"(^# [A-Za-z]+-([0-9]+\.[0-9]+\.[0-9]+)\.txt\s*$)");
  std::string line;
  std::size_t number = 0;
  while (std::getline(in, line)) {
    ++number;
    const std::string where = path + ":" + std::to_string(number);
    if (number == 1) {
      std::smatch m;
      if (!std::regex_match(line, m, kHeader)) die("no version header in " + where);
      parsed.version = m[1];
      continue;
    }
    const std::string data = trim(line.substr(0, line.find('#')));
    if (data.empty()) continue;
    const auto semi = data.find(';');
    if (semi == std::string::npos) die("no ';' in " + where);
    const std::string cps = trim(data.substr(0, semi));
    std::string value = trim(data.substr(semi + 1));
    // PropList-style files may carry further fields; only the first counts.
    if (const auto more = value.find(';'); more != std::string::npos) {
      value = trim(value.substr(0, more));
    }
    Range range;
    if (const auto dots = cps.find(".."); dots != std::string::npos) {
      range = {parse_code_point(cps.substr(0, dots), where),
               parse_code_point(cps.substr(dots + 2), where)};
    } else {
      const std::uint32_t cp = parse_code_point(cps, where);
      range = {cp, cp};
    }
    if (range.first > range.second) die("reversed range in " + where);
    parsed.entries.emplace_back(range, value);
  }
  if (parsed.entries.empty()) die("no data in " + path);
  return parsed;
}

std::vector<Range> select(const ParsedFile& file, const std::set<std::string>& values) {
  std::vector<Range> ranges;
  for (const auto& [range, value] : file.entries) {
    if (values.count(value) != 0) ranges.push_back(range);
  }
  if (ranges.empty()) die("no ranges found for the requested values");
  std::sort(ranges.begin(), ranges.end());
  std::vector<Range> merged;
  for (const Range& r : ranges) {
    if (!merged.empty() && r.first <= merged.back().second + 1) {
      merged.back().second = std::max(merged.back().second, r.second);
    } else {
      merged.push_back(r);
    }
  }
  return merged;
}

void write_table(std::ostream& out, const char* name, const std::vector<Range>& ranges) {
  out << "inline constexpr CodePointRange " << name << "[] = {\n";
  char buf[40];
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    std::snprintf(buf, sizeof buf, "{0x%X, 0x%X},", ranges[i].first, ranges[i].second);
    out << (i % 4 == 0 ? "    " : " ") << buf;
    if (i % 4 == 3 || i + 1 == ranges.size()) out << "\n";
  }
  out << "};\n\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    die("usage: unicode_table_gen DerivedCoreProperties.txt DerivedGeneralCategory.txt "
        "PropList.txt OUTPUT");
  }
  const ParsedFile core = parse_file(argv[1]);
  const ParsedFile categories = parse_file(argv[2]);
  const ParsedFile props = parse_file(argv[3]);
  if (core.version != categories.version || core.version != props.version) {
    die("the files name different Unicode versions: " + core.version + ", " + categories.version +
        ", " + props.version);
  }

  std::ostringstream out;
  out << "// Generated at build time by scripts/unicode_table_gen.cpp from the Unicode\n"
      << "// Character Database " << core.version << ". Do not edit.\n\n"
      << "inline constexpr char UNICODE_DATA_VERSION[] = \"" << core.version << "\";\n\n";
  write_table(out, "GRAPHEME_EXTEND_RANGES", select(core, {"Grapheme_Extend"}));
  write_table(out, "OTHER_OR_SEPARATOR_RANGES",
              select(categories, {"Cc", "Cf", "Cs", "Co", "Cn", "Zl", "Zp", "Zs"}));
  write_table(out, "WHITE_SPACE_RANGES", select(props, {"White_Space"}));

  // Written aside and renamed, so an interrupted build leaves no half table.
  const std::string target = argv[4];
  const std::string tmp = target + ".tmp";
  {
    std::ofstream file(tmp, std::ios::trunc);
    file << out.str();
    if (!file.flush()) die("cannot write " + tmp);
  }
  if (std::rename(tmp.c_str(), target.c_str()) != 0) die("cannot rename " + tmp);
  return 0;
}
