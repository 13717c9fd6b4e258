/*
 * Tests a reader for one-level JSON objects whose values are strings, unsigned 64-bit numbers,
 * null or arrays of strings. Tables fix what it accepts and what it answers nothing for, and two
 * further tests feed it cut and damaged forms of one sample record. Accepted input also goes
 * through the strict full parser, and both must give the same members. A refusal need not mean
 * broken JSON, just input outside the plain shape.
 */
#include "common/text/flat_json.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/text/json_read.h"
#include "support/json_mutations.h"

using common::flat_json::Member;
using common::flat_json::Null;
using common::flat_json::read_object;
using common::flat_json::Value;
using nlohmann::ordered_json;

namespace {

using Members = std::vector<Member>;
using Strings = std::vector<std::string_view>;

// The value holds a view and copies no bytes, so the text passed in must outlive it; the literals
// used here do.
Value text(std::string_view s) { return Value(s); }
// The parameter type turns a plain literal such as 1 into the unsigned 64-bit kind that the reader
// yields.
Value number(std::uint64_t n) { return Value(n); }

// The members as the full parser's document, to hold the two readers side by
// side.
ordered_json as_document(const Members& members) {
  // Started as an object so that no members compares equal to a parsed {}; a default document
  // would be null.
  ordered_json doc = ordered_json::object();
  for (const auto& [key, value] : members) {
    // Indexing with a new key appends a null slot, which keeps the members in the order they were
    // read and already serves for Null.
    ordered_json& slot = doc[std::string(key)];
    if (const auto* s = std::get_if<std::string_view>(&value)) {
      slot = std::string(*s);
    } else if (const auto* n = std::get_if<std::uint64_t>(&value)) {
      slot = *n;
    } else if (const auto* items = std::get_if<Strings>(&value)) {
      // Set explicitly for the empty list: without any push_back the slot would stay null and
      // differ from a parsed [].
      slot = ordered_json::array();
      for (const auto item : *items) slot.push_back(std::string(item));
    }  // Null: the slot is null already
  }
  return doc;
}

// Whatever the flat reader accepts, the strict parser reads to the same
// members in the same order.
void expect_full_parser_agrees(const std::string& input, const Members& members) {
  // ASSERT, because the next check dereferences the document; it leaves this helper, not the
  // calling test.
  const auto doc = common::json_read::parse_strict(input);
  ASSERT_TRUE(doc.has_value()) << input;
  EXPECT_EQ(*doc, as_document(members)) << input;
}

// One record holding all four kinds of value. The tests below expect it to be accepted whole, and
// cut or damage copies of it.
const std::string kRecord =
    R"({"kiv_id":"bench-me","started":"2026-12-15T09:41:02Z","mode":"poll","pid":1234,)"
    R"("session_id":"5d1e","state":"listener","parent_pid":99,"parent_id":null,"cwd":"/home/u/p",)"
    R"("project_history":["/home/u/p","/srv/q"]})";

TEST(FlatJson, ReadsThePlainShapeInOrder) {
  // The numbers sit at the edges: a lone 0 is fine though a leading zero is not, 4294967296 is the
  // first value too large for 32 bits, and 18446744073709551615 is the largest that fits in 64.
  const std::pair<std::string, Members> cases[] = {
      {"{}", {}},
      {" \t\r\n{ \n}\r\n\t ", {}},
      {R"({"a":"x"})", {{"a", text("x")}}},
      {R"({"":""})", {{"", text("")}}},
      {R"({"z":1,"a":"2"})", {{"z", number(1)}, {"a", text("2")}}},
      {R"({"n":0})", {{"n", number(0)}}},
      {R"({"n":4294967296})", {{"n", number(4294967296u)}}},
      {R"({"n":18446744073709551615})", {{"n", number(UINT64_MAX)}}},
      {R"({"v":null})", {{"v", Value(Null{})}}},
      {R"({"h":[]})", {{"h", Value(Strings{})}}},
      {R"({ "h" : [ "a" , "" ,"b" ] , "n" : 7 })",
       {{"h", Value(Strings{"a", "", "b"})}, {"n", number(7)}}},
      // Text of any script, in keys, values and arrays.
      {"{\"cwd\":\"/home/jos\xc3\xa9\"}", {{"cwd", text("/home/jos\xc3\xa9")}}},
      {"{\"\xe2\x82\xac\":[\"\xf0\x9f\x9a\x80\"]}",
       {{"\xe2\x82\xac", Value(Strings{"\xf0\x9f\x9a\x80"})}}},
      // Punctuation, '/' and DEL are plain bytes inside a string.
      {"{\"s\":\"{}[],: /x\x7f\"}", {{"s", text("{}[],: /x\x7f")}}},
      {kRecord,
       {{"kiv_id", text("bench-me")},
        {"started", text("2026-12-15T09:41:02Z")},
        {"mode", text("poll")},
        {"pid", number(1234)},
        {"session_id", text("5d1e")},
        {"state", text("listener")},
        {"parent_pid", number(99)},
        {"parent_id", Value(Null{})},
        {"cwd", text("/home/u/p")},
        {"project_history", Value(Strings{"/home/u/p", "/srv/q"})}}},
  };
  for (const auto& [input, want] : cases) {
    // The result holds views into `input`, which stays in the table for as long as `got` is used.
    const auto got = read_object(input);
    ASSERT_TRUE(got.has_value()) << input;
    EXPECT_EQ(*got, want) << input;
    expect_full_parser_agrees(input, *got);
  }
}

TEST(FlatJson, AnswersNothingOutsideThePlainShape) {
  using namespace std::string_literals;
  // Inputs with a NUL need the s suffix: a plain literal would be cut at the NUL, and "{}\0" would
  // become the acceptable "{}". Several rows, such as true, 1.0 and a nested object, are valid
  // JSON and still refused. Both overflow rows have twenty digits, as UINT64_MAX does, so counting
  // digits is not enough to tell them from a number that fits.
  const std::pair<const char*, std::string> cases[] = {
      {"escape in a value", R"({"a":"x\ny"})"},
      {"escaped quote", R"({"a":"x\"y"})"},
      {"unicode escape", R"({"a":"\u0041"})"},
      {"escape in a key", R"({"a\/b":1})"},
      {"escape in an array", R"({"h":["\\"]})"},
      {"tab in a string", "{\"a\":\"x\ty\"}"},
      {"NUL in a string", "{\"a\":\"x\0y\"}"s},
      {"control byte in a key", "{\"\x1f\":1}"},
      {"invalid UTF-8", "{\"a\":\"\xff\"}"},
      {"invalid UTF-8 in an array", "{\"h\":[\"\xe2\x82\"]}"},
      {"overlong UTF-8", "{\"a\":\"\xc0\xaf\"}"},
      {"UTF-8 surrogate", "{\"a\":\"\xed\xa0\x80\"}"},
      {"UTF-8 cut by the quote", "{\"a\":\"\xe2\x82\"}"},
      {"minus", R"({"n":-1})"},
      {"minus zero", R"({"n":-0})"},
      {"plus", R"({"n":+1})"},
      {"fraction", R"({"n":1.0})"},
      {"exponent", R"({"n":1e3})"},
      {"capital exponent", R"({"n":1E3})"},
      {"leading zero", R"({"n":01})"},
      {"two zeros", R"({"n":00})"},
      {"one past UINT64_MAX", R"({"n":18446744073709551616})"},
      {"twenty digits", R"({"n":99999999999999999999})"},
      {"true", R"({"b":true})"},
      {"false", R"({"b":false})"},
      {"nested object", R"({"o":{}})"},
      {"numbers in an array", R"({"h":[1]})"},
      {"null in an array", R"({"h":["a",null]})"},
      {"array in an array", R"({"h":[[]]})"},
      {"object in an array", R"({"h":[{}]})"},
      {"duplicate key", R"({"a":1,"a":1})"},
      {"duplicate key apart", R"({"a":1,"b":"x","a":"y"})"},
      {"byte-order mark", "\xef\xbb\xbf{}"},
      {"text after", "{}x"},
      {"second object", "{} {}"},
      {"NUL after", "{}\0"s},
      {"form feed after", "{}\f"},
      {"vertical tab before", "\v{}"},
      {"empty", ""},
      {"white space only", " \n"},
      {"array", "[]"},
      {"string", R"("x")"},
      {"null", "null"},
      {"number", "1"},
      {"unquoted key", "{a:1}"},
      {"single quotes", "{'a':'x'}"},
      {"no colon", R"({"a" 1})"},
      {"no value", R"({"a":})"},
      {"no comma", R"({"a":1 "b":2})"},
      {"trailing comma", R"({"a":1,})"},
      {"lone comma", "{,}"},
      {"array trailing comma", R"({"h":["a",]})"},
      {"array without comma", R"({"h":["a" "b"]})"},
      {"short null", R"({"a":nul})"},
      {"long null", R"({"a":nulll})"},
      {"unclosed string", R"({"a":"x)"},
      {"unclosed array", R"({"h":["a")"},
      {"closing bracket", R"({"a":1])"},
  };
  for (const auto& [what, input] : cases) {
    EXPECT_FALSE(read_object(input).has_value()) << what << ": " << input;
  }
}

TEST(FlatJson, AnswersNothingForAnyCutOfARecord) {
  // Each prefix ends inside some token or before the closing brace; the
  // reader must stop at the cut, never read past it.
  for (std::size_t n = 0; n < kRecord.size(); ++n) {
    // A copy, not a view into the record: with a view, a reader running past the cut would find
    // the rest of the record there and the slip could go unnoticed. Lengths run from 0 to one
    // short of the closing brace.
    const std::string cut = kRecord.substr(0, n);
    EXPECT_FALSE(read_object(cut).has_value()) << cut;
  }
  // Shows that the refusals above come from the cut and not from the record itself.
  EXPECT_TRUE(read_object(kRecord).has_value());
}

TEST(FlatJson, DamagedRecordsAreRefusedOrReadAsTheFullParserReadsThem) {
  int accepted = 0;
  for (const auto& input : testing_support::json_mutations(kRecord, 20261215, 4000)) {
    const auto got = read_object(input);
    // A refusal is not compared with the full parser, which may well accept the same input, for
    // instance when an edit leaves valid JSON outside the plain shape.
    if (!got) continue;
    ++accepted;
    expect_full_parser_agrees(input, *got);
  }
  // White space, digit and key-letter edits leave the shape plain: the
  // agreement above was checked on real cases, not only on refusals.
  EXPECT_GT(accepted, 0);
}

}  // namespace
