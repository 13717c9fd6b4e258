#include "common/wrapper_shared/markers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using common::markers::Marker;
using common::markers::parse_markers;

namespace {

TEST(Markers, Table) {
  struct Case {
    std::string text;
    std::vector<Marker> want;
  };
  const std::vector<Case> cases = {
      {"no markers at all", {}},
      {"[REPLY]hi[/REPLY]", {{"REPLY", "hi"}}},
      {"Noted.\n[REPLY]\n  two\n  lines\n[/REPLY]\ntail", {{"REPLY", "two\n  lines"}}},
      {"  [NOTIFY] indented [/NOTIFY]", {{"NOTIFY", "indented"}}},
      {"[REPLY]a[/REPLY][NOTIFY]b[/NOTIFY]", {{"REPLY", "a"}, {"NOTIFY", "b"}}},
      {"[NOTIFY]n[/NOTIFY]\n[REPLY]r[/REPLY]", {{"NOTIFY", "n"}, {"REPLY", "r"}}},
      // Unknown words and other letter cases are markers of their own type.
      {"[reply]lower[/reply]\n[CUSTOM_2]x[/CUSTOM_2]", {{"reply", "lower"}, {"CUSTOM_2", "x"}}},
      // Not at a line start, unclosed, mismatched, or not a word: no marker.
      {"see [REPLY]inline[/REPLY]", {}},
      {"[REPLY]never closed", {}},
      {"[REPLY]x[/NOTIFY]", {}},
      {"[PASSIVE_CONTEXT kind=\"X\"]\nbody\n[/PASSIVE_CONTEXT]", {}},
      {"[]empty[/]", {}},
      {"[" + std::string(33, 'A') + "]x[/" + std::string(33, 'A') + "]", {}},
      // The first closing tag ends a marker; no nesting.
      {"[REPLY]a [REPLY]b[/REPLY] c[/REPLY]", {{"REPLY", "a [REPLY]b"}}},
      {"[REPLY][/REPLY]", {{"REPLY", ""}}},
      // An unclosed opening tag does not hide a later marker.
      {"[NOTE] open\n[REPLY]later[/REPLY]", {{"REPLY", "later"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_markers(c.text), c.want) << c.text;
}

}  // namespace
