/*
 * Holds the hook input scanner to the reading a full JSON library gives of the same bytes. Tables
 * of chosen texts fix the expected members by hand, and most of them also go through
 * parse_as_the_library_does, which compares scanner and library on the way. A last parsing test
 * repeats that comparison on thousands of mutated inputs, with no expectation written by hand.
 * Throughout, text that is not exactly one valid object yields a default HookInput, while a
 * well-formed member of the wrong kind spoils only itself. The capped reading of the stream is
 * tested separately.
 */
#include "kiv/hook_input.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "support/hook_input_reference.h"

namespace hi = kiv::hook_input;

namespace {

using hi::HookInput;
using hi::Member;
using testing_support::hook_input_reference_parse;

// A member has three states: unusable (wrong type or named twice), absent, and text. This one is
// the default value.
const Member kUnusable{};
// Usable but without text: the key is not there or its value is null. This keeps a valid object
// that lacks a member distinct from one whose member cannot be read.
Member absent() { return Member{true, std::nullopt}; }
// The text may be empty or hold NUL bytes; both are still usable.
Member text(const std::string& t) { return Member{true, t}; }

// `text` with every byte outside printable ASCII shown as \xNN, for failure
// messages.
std::string shown(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Some inputs here are as long as the hook's cap allows, so a failure message shows 600 bytes at
  // most.
  for (const char ch : text.substr(0, 600)) {
    // Where char is signed, a byte such as 0xC3 would be negative and the shift below would index
    // before kHex. As unsigned, 0xC3 gives 12 and 3, shown as \xc3.
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7F) {
      out += ch;
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  if (text.size() > 600) out += "...";
  return out;
}

// The scanner's reading of `text`, checked against the library's.
HookInput parse_as_the_library_does(const std::string& text) {
  // The comparison is an EXPECT because an ASSERT cannot be used in a function that returns a
  // value. Callers get the scanner's reading and check it against their own expected value, so a
  // mistake shared by scanner and library is still caught.
  const HookInput scanned = hi::parse(text);
  EXPECT_EQ(scanned, hook_input_reference_parse(text)) << shown(text);
  return scanned;
}

TEST(HookInputParseTest, ASubagentCallIsOneThatNamesAnAgentId) {
  // An agent_id of the wrong type, or given twice, still counts as named, so doubt falls on the
  // side of a subagent. Input that does not parse at all is no subagent call, and null is the same
  // as leaving the key out.
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"session_id":"s","agent_id":"a1","agent_type":"Explore"})", true},
      {R"({"session_id":"s","agent_id":""})", true},
      {R"({"session_id":"s","agent_id":1})", true},                   // named, unreadable
      {R"({"session_id":"s","agent_id":"a","agent_id":"b"})", true},  // named twice
      {R"({"session_id":"s","agent_id":null})", false},
      {R"({"session_id":"s","agent_type":"psyche"})", false},  // a session started as an agent
      {R"({"session_id":"s"})", false},
      {"", false},
      {"not json", false},
  };
  for (const auto& [input, subagent] : cases) {
    EXPECT_EQ(hi::is_subagent_call(hi::parse(input)), subagent) << input;
  }
}

TEST(HookInputParseTest, ReadsEachMemberOnItsOwn) {
  struct Case {
    std::string input;
    HookInput expected;
  };
  // The four places of HookInput are session_id, source, agent_type and agent_id. The rows with a
  // NUL pass an explicit length, since a string built from a plain literal would end at the first
  // NUL: {"session_id":"s"} is 18 bytes, so 19 takes in the NUL after it, and 24 takes in a space,
  // the NUL and "junk".
  const std::vector<Case> cases = {
      {"", HookInput{}},
      {"not json", HookInput{}},
      {"[]", HookInput{}},
      {R"("s")", HookInput{}},
      {"{}", HookInput{absent(), absent(), absent(), absent()}},
      {R"({"session_id":"s","source":"clear","agent_type":"psyche"})",
       HookInput{text("s"), text("clear"), text("psyche"), absent()}},
      {R"({"session_id":"s","agent_id":"a1","agent_type":"Explore"})",
       HookInput{text("s"), absent(), text("Explore"), text("a1")}},
      {R"({"session_id":null,"source":"startup","other":[1,{"source":2}]})",
       HookInput{absent(), text("startup"), absent(), absent()}},
      // A member of another type, or named twice, spoils only itself.
      {R"({"session_id":"s","source":1,"agent_type":{"a":"b"}})",
       HookInput{text("s"), kUnusable, kUnusable, absent()}},
      {R"({"session_id":["s"],"source":"clear"})",
       HookInput{kUnusable, text("clear"), absent(), absent()}},
      {R"({"session_id":"a","session_id":"b","source":"clear"})",
       HookInput{kUnusable, text("clear"), absent(), absent()}},
      {R"({"session_id":"s","x":1,"x":2})", HookInput{text("s"), absent(), absent(), absent()}},
      // Nested members of the same names are not the hook's.
      {R"({"tool_input":{"session_id":"x","source":"y"}})",
       HookInput{absent(), absent(), absent(), absent()}},
      // Anything after the object, or a byte-order mark before it, spoils all.
      {R"({"session_id":"s"} x)", HookInput{}},
      {R"({"session_id":"s"}{})", HookInput{}},
      {"\xEF\xBB\xBF{\"session_id\":\"s\"}", HookInput{}},
      {" {\"session_id\":\"s\"} \n", HookInput{text("s"), absent(), absent(), absent()}},
      {" \t\r\n{}\n\t\r ", HookInput{absent(), absent(), absent(), absent()}},
      {" \n\t", HookInput{}},
      {"{", HookInput{}},
      {"}", HookInput{}},
      {"{}}", HookInput{}},
      {"{} {}", HookInput{}},
      {"{}\x0c", HookInput{}},
      {"\xEF{}", HookInput{}},
      {"\xEF\xBB\xBF", HookInput{}},
      {R"([{"session_id":"s"}])", HookInput{}},
      {R"("{}")", HookInput{}},
      {"1", HookInput{}},
      {"null", HookInput{}},
      {"true", HookInput{}},
      // A NUL byte anywhere: the library would stop reading at one after the
      // object and take the rest for nothing.
      {std::string("{\"session_id\":\"s\"}\0", 19), HookInput{}},
      {std::string("{\"session_id\":\"s\"} \0junk", 24), HookInput{}},
      {std::string("\0{}", 3), HookInput{}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_as_the_library_does(c.input), c.expected) << shown(c.input);
  }
}

// Each value is read inside an object, at the place of a member that is not
// read, of one that is, and inside an array.
TEST(HookInputParseTest, ValuesFollowTheJsonGrammarAsTheLibraryReadsIt) {
  struct Case {
    std::string value;
    bool valid;
  };
  // Overflow depends on the whole number, not on its digits or its exponent alone. A 1 with 308
  // zeros fits a double and one with 309 does not; a 1 with 300 zeros and e9 is again 1e309 and
  // fails. A fraction with 400 zeros before "1e309" is only about 1e-92 and passes. Underflow, as
  // in 1e-400, is accepted.
  const std::vector<Case> cases = {
      {"0", true},
      {"-0", true},
      {"7", true},
      {"-12", true},
      {"10", true},
      {"1.5", true},
      {"-0.0", true},
      {"0.25", true},
      {"1e5", true},
      {"1E5", true},
      {"1e+5", true},
      {"1e-5", true},
      {"-1.25e-3", true},
      {"0e0", true},
      {"2E-0", true},
      {"1e007", true},
      // Past the 64-bit integers the library reads a double; only one that
      // overflows is malformed.
      {"18446744073709551615", true},
      {"18446744073709551616", true},
      {"-9223372036854775808", true},
      {"-9223372036854775809", true},
      {"123456789012345678901234567890", true},
      {"1e308", true},
      {"1.7976931348623157e308", true},
      {"-1.7976931348623157e308", true},
      {"1e-400", true},
      {"-1e-99999999999999999999", true},
      {"0.000001e310", true},
      {"0." + std::string(400, '0') + "1e309", true},
      {"1" + std::string(308, '0'), true},
      {"1e309", false},
      {"-1e400", false},
      {"1.8e308", false},
      {"1e99999999999999999999", false},
      {"1" + std::string(309, '0'), false},
      {"-" + std::string(400, '9'), false},
      {"1" + std::string(300, '0') + "e9", false},
      {"01", false},
      {"-01", false},
      {"00", false},
      {"1.", false},
      {".5", false},
      {"-", false},
      {"+1", false},
      {"1e", false},
      {"1e+", false},
      {"1E-", false},
      {"1.e5", false},
      {"1.5.2", false},
      {"0x10", false},
      {"- 1", false},
      {"1 2", false},
      {"Infinity", false},
      {"NaN", false},
      {"-Infinity", false},
      {"true", true},
      {"false", true},
      {"null", true},
      {"tru", false},
      {"truex", false},
      {"True", false},
      {"nul", false},
      {"nulll", false},
      {"fals", false},
      {"undefined", false},
      {R"("")", true},
      {R"("a\"b")", true},
      {"'s'", false},
      {R"("abc)", false},
      {"[]", true},
      {"{}", true},
      {"[1,[2,[3,{}]],[]]", true},
      {R"({"a":{"b":[null,true,{"c":"d"}]}})", true},
      {" [ 1 , 2 ] ", true},
      {"\n[\t1\r,\n2\t]\r", true},
      {R"({"a":1,"a":2})", true},
      {R"({ "a" : 1 , "b" : [ ] })", true},
      {"", false},
      {"[1,]", false},
      {"[,1]", false},
      {"[1 2]", false},
      {"[", false},
      {"]", false},
      {"[}", false},
      {"[1]]", false},
      {R"({"a"})", false},
      {R"({"a":})", false},
      {R"({"a":1,})", false},
      {"{,}", false},
      {"{1:2}", false},
      {"{'a':1}", false},
      {"{a:1}", false},
      {R"({"a":1])", false},
      {R"({"a" 1})", false},
      {R"({"a"::1})", false},
      {R"({"a":1 "b":2})", false},
      {"[1\x0c]", false},
      {"[\xC2\xA0 1]", false},
      {"/* c */ 1", false},
      {"1 // c", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(shown(c.value));
    const HookInput valid{text("s"), absent(), absent(), absent()};
    // Here the value belongs to a key the scanner skips. A malformed one must still void the
    // session_id already read before it.
    EXPECT_EQ(parse_as_the_library_does(R"({"session_id":"s","x":)" + c.value + "}"),
              c.valid ? valid : HookInput{});
    // Inside an array a stray bracket or comma meets different neighbours than in an object, and
    // session_id now comes after the value.
    EXPECT_EQ(parse_as_the_library_does(R"({"x":[0,)" + c.value + R"(],"session_id":"s"})"),
              c.valid ? valid : HookInput{});
    // Under a key that is read, a valid value may give any of the three states: a string is text,
    // 7 is unusable, null is absent. The table does not say which, so the row checks only that
    // session_id survives; the full reading is compared with the library's inside the helper.
    const HookInput as_source =
        parse_as_the_library_does(R"({"source":)" + c.value + R"(,"session_id":"s"})");
    EXPECT_EQ(as_source.session_id.usable, c.valid);
  }
}

TEST(HookInputParseTest, StringsDecodeAsTheLibraryDecodesThem) {
  struct Case {
    std::string body;                    // between the quotes
    std::optional<std::string> decoded;  // nothing when malformed
  };
  // 29 is 3 * 8 + 5. In the row that uses it three times, the specials start at bytes 29, 60 and
  // 91 of the body, which are places 5, 4 and 3 within an 8-byte word, so code that scans by words
  // meets them at different places.
  const std::string run(29, 'a');
  const std::vector<Case> cases = {
      {"", ""},
      {"abc", "abc"},
      {R"(\"\\\/\b\f\n\r\t)", "\"\\/\b\f\n\r\t"},
      {R"(\u0041\u00e9\u20AC\uFFFF)", "A\xC3\xA9\xE2\x82\xAC\xEF\xBF\xBF"},
      {R"(\u0000)", std::string(1, '\0')},
      {R"(\u007f\u0080\u07ff\u0800)", "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80"},
      {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
      {R"(\uD83D\uDE00)", "\xF0\x9F\x98\x80"},
      {R"(\ud800\udc00\udbff\udfff)", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
      {R"(x\ud83d\ude00y)", "x\xF0\x9F\x98\x80y"},
      {"\xC3\xA9\xE2\x80\x94\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x80\x94\xF0\x9F\x98\x80"},
      {"\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF",
       "\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF"},
      {"\xF0\x90\x80\x80\xF1\x80\x80\x80\xF4\x8F\xBF\xBF",
       "\xF0\x90\x80\x80\xF1\x80\x80\x80\xF4\x8F\xBF\xBF"},
      {"\x7F", "\x7F"},
      // Escapes and multi-byte characters on every side of a machine word.
      {run + R"(\n)" + run + "\xC3\xA9" + run + R"(\")",
       run + "\n" + run + "\xC3\xA9" + run + "\""},
      {std::string(7, 'b') + R"(\t)" + std::string(6, 'c') + "\xE2\x82\xAC",
       std::string(7, 'b') + "\t" + std::string(6, 'c') + "\xE2\x82\xAC"},
      // Surrogates must come as a pair, high then low.
      {R"(\ud83d)", std::nullopt},
      {R"(\ude00)", std::nullopt},
      {R"(\ude00\ud83d)", std::nullopt},
      {R"(\ud83d\u0041)", std::nullopt},
      {R"(\ud83d\ud83d)", std::nullopt},
      {R"(\ud83dx)", std::nullopt},
      {R"(\ud83d\)", std::nullopt},
      {R"(\ud83d\n)", std::nullopt},
      // Broken escapes.
      {R"(\u12)", std::nullopt},
      {R"(\u12g4)", std::nullopt},
      {R"(\u 123)", std::nullopt},
      {R"(\x41)", std::nullopt},
      {R"(\')", std::nullopt},
      {R"(\U0041)", std::nullopt},
      {R"(\a)", std::nullopt},
      {R"(\0)", std::nullopt},
      {R"(\)", std::nullopt},
      // Control characters must be escaped.
      {"\x01", std::nullopt},
      {"\x1F", std::nullopt},
      {"a\tb", std::nullopt},
      {"a\nb", std::nullopt},
      {std::string(9, 'a') + "\r", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
      // Bytes that are not UTF-8.
      {"\x80", std::nullopt},
      {"\xBF", std::nullopt},
      {"\xC0\x80", std::nullopt},
      {"\xC1\xBF", std::nullopt},
      {"\xC2", std::nullopt},
      {"\xC2\x41", std::nullopt},
      {"\xE0\x80\x80", std::nullopt},
      {"\xE0\x9F\xBF", std::nullopt},
      {"\xED\xA0\x80", std::nullopt},
      {"\xED\xBF\xBF", std::nullopt},
      {"\xE2\x82", std::nullopt},
      {"\xE2\x82\x41", std::nullopt},
      {"\xF0\x80\x80\x80", std::nullopt},
      {"\xF0\x8F\xBF\xBF", std::nullopt},
      {"\xF4\x90\x80\x80", std::nullopt},
      {"\xF5\x80\x80\x80", std::nullopt},
      {"\xF0\x9F\x98", std::nullopt},
      {"\xF8\x88\x80\x80\x80", std::nullopt},
      {"\xFE", std::nullopt},
      {"\xFF", std::nullopt},
      {std::string(15, 'a') + "\xFF" + std::string(15, 'a'), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(shown(c.body));
    // As a member that is read, decoded.
    const HookInput read = parse_as_the_library_does(R"({"session_id":")" + c.body + R"("})");
    const HookInput decoded{c.decoded ? text(*c.decoded) : kUnusable, absent(), absent(), absent()};
    // A broken string makes the whole input malformed, so the other members go from absent to
    // unusable too. A wrong type would have spoiled session_id alone.
    EXPECT_EQ(read, c.decoded ? decoded : HookInput{});
    // As a key, and as a string deep inside, only checked.
    const HookInput valid{text("s"), absent(), absent(), absent()};
    // No body in the table may decode to the name of a member that is read, or this key would
    // change the expected result.
    EXPECT_EQ(parse_as_the_library_does(R"({")" + c.body + R"(":1,"session_id":"s"})"),
              c.decoded ? valid : HookInput{});
    // A body ending in a lone backslash escapes the closing quote, so the string runs on into the
    // text behind it and the input fails.
    EXPECT_EQ(parse_as_the_library_does(R"({"x":[{"y":")" + c.body + R"("}],"session_id":"s"})"),
              c.decoded ? valid : HookInput{});
  }
}

TEST(HookInputParseTest, KeysAreComparedDecoded) {
  struct Case {
    std::string input;
    HookInput expected;
  };
  const std::vector<Case> cases = {
      {R"({"session\u005fid":"s","\u0073ource":"clear"})",
       HookInput{text("s"), text("clear"), absent(), absent()}},
      {R"({"agent\u005Ftype":"psyche"})", HookInput{absent(), absent(), text("psyche"), absent()}},
      {R"({"\u0073ession_id":"a","session_id":"b"})",
       HookInput{kUnusable, absent(), absent(), absent()}},
      {R"({"session_id ":"s","Session_id":"s","session_i":"s","session_idx":"s"})",
       HookInput{absent(), absent(), absent(), absent()}},
      {R"({"session\u0000id":"s"})", HookInput{absent(), absent(), absent(), absent()}},
      {R"({"session_id":"s","source":"a\u0000b"})",
       HookInput{text("s"), text(std::string("a\0b", 3)), absent(), absent()}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_as_the_library_does(c.input), c.expected) << c.input;
  }
}

TEST(HookInputParseTest, SessionIdIsAUsableNonEmptyText) {
  struct Case {
    std::string input;
    std::optional<std::string> session;
  };
  // hi::session_id folds every unusable case into nothing: empty, null, another type, named twice,
  // nested only, or inside malformed input. Callers that get a value can rely on it being
  // non-empty.
  const std::vector<Case> cases = {
      {R"({"session_id":"s"})", "s"},
      {R"({"session_id":"abc-1","tool_input":{"command":"ls"}})", "abc-1"},
      {R"({"tool_input":{"session_id":"inner"},"session_id":"outer"})", "outer"},
      {"", std::nullopt},
      {"{}", std::nullopt},
      {R"({"session_id":""})", std::nullopt},
      {R"({"session_id":null})", std::nullopt},
      {R"({"session_id":7})", std::nullopt},
      {R"( {"hook_event_name":"PreToolUse"} )", std::nullopt},
      {R"({"tool_input":{"session_id":"inner"}})", std::nullopt},
      {R"({"session_id":"a","session_id":"b"})", std::nullopt},
      {R"({"session_id":{"id":"x"}})", std::nullopt},
      {R"(["session_id","abc"])", std::nullopt},
      {R"("abc")", std::nullopt},
      {R"({"session_id":"abc")", std::nullopt},
      {R"({"session_id":"abc"} trailing)", std::nullopt},
      {"{\"session_id\":\"a\xff\"}", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hi::session_id(parse_as_the_library_does(c.input)), c.session) << shown(c.input);
  }
}

TEST(HookInputParseTest, DeepNestingIsReadWithoutBuildingIt) {
  // The two runs of brackets take the cap less 128 bytes, and the text around them takes 23, so
  // the input stays within the cap. A reader that recursed once per level could run out of stack
  // at this depth.
  const std::size_t depth = hi::MAX_HOOK_INPUT_BYTES / 2 - 64;
  const std::string input =
      R"({"session_id":"s","x":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  EXPECT_EQ(hi::session_id(hi::parse(input)), "s");

  std::string objects = R"({"session_id":"s","x":)";
  // Each round opens an object and an array, 100,000 levels in all. Every inner object repeats the
  // session_id key, which must neither replace the outer one nor count as naming it twice.
  for (std::size_t i = 0; i < 50000; ++i) objects += R"({"session_id":[)";
  for (std::size_t i = 0; i < 50000; ++i) objects += "]}";
  EXPECT_EQ(hi::session_id(parse_as_the_library_does(objects + "}")), "s");
  // Unbalanced, either way.
  EXPECT_EQ(parse_as_the_library_does(objects), HookInput{});
  // The outer object needs exactly one more brace after the loops; the line above gives none and
  // this one gives two.
  EXPECT_EQ(parse_as_the_library_does(objects + "}}"), HookInput{});
  // Closing an object while arrays are still open is a mismatch, which the scanner has to notice
  // at full depth.
  EXPECT_EQ(parse_as_the_library_does(R"({"x":)" + std::string(depth, '[') + "}"), HookInput{});
}

// Hook inputs as Claude Code writes them, with strings, escapes, numbers and
// nesting of every kind the grammar has.
const std::vector<std::string> kRealisticInputs = {
    R"({"session_id":"0b7c5f52-4a0e-4d35-9d0e-3b1f2f0c9a11","transcript_path":"/home/u/.claude/projects/-home-u-p/0b7c5f52-4a0e-4d35-9d0e-3b1f2f0c9a11.jsonl","cwd":"/home/u/p","permission_mode":"default","hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"ls -la | grep \"x\" > /tmp/out\tdone","description":"List the files","timeout":120000,"run_in_background":false}})",
    R"({"session_id":"s-1","hook_event_name":"PreToolUse","tool_name":"Write",)"
    "\n"
    R"( "tool_input":{"file_path":"/home/u/p/caf)"
    "\xC3\xA9"
    R"(.md","content":"# Title\n\ncaf\u00e9 \ud83d\ude00 )"
    "\xE2\x80\x94"
    R"( \"quoted\" \\ path\/x )"
    "\xF0\x9F\x98\x80"
    R"(\u0000\t\r\b\f"},)"
    "\n"
    R"( "numbers":[-0.5e3,1E+2,0,-0,3.25,18446744073709551616,1e-7],"flags":[true,false,null],)"
    "\n"
    R"( "edits":[{"old_string":"a","new_string":"b","replace_all":false},{}],"empty":[]})"
    "\n",
    R"({"session_id":"9f1d\u002d77","transcript_path":"/t.jsonl","cwd":"/w","permission_mode":"plan","hook_event_name":"UserPromptSubmit","prompt":"Please fix the bug in \"parse\" \u2014 it fails on [1, 2] and {\"a\": 1}.\nThanks!"})",
    R"({"session_id":"abc","transcript_path":"/t.jsonl","cwd":"/w","hook_event_name":"SessionStart","source":"clear","agent_type":"psyche","model":{"id":"m","display_name":"M"}} )",
    R"( { "session_id" : "sub-2" , "hook_event_name" : "SubagentStart" , "agent_type" : "Explore" , "agent_id" : "a1" , "stop_hook_active" : true , "source" : null } )",
};

// Byte strings a mutation puts in: the grammar's own characters, escapes,
// bytes at the edges of UTF-8, and members the scanner reads.
const std::vector<std::string> kInsertions = {
    "\"",
    "\\",
    R"(\u)",
    R"(\ud83d)",
    R"(\ude00)",
    R"(\ud83d\ude00)",
    R"(\u00e9)",
    R"(\n)",
    "{",
    "}",
    "[",
    "]",
    ",",
    ":",
    "0",
    "-",
    ".",
    "e",
    "E+",
    "01",
    "1.",
    "1e999",
    "-0",
    "null",
    "tru",
    " ",
    "\n",
    "\t",
    std::string(1, '\0'),
    "\x1F",
    "\x7F",
    "\x80",
    "\xC3",
    "\xC3\xA9",
    "\xC0\xAF",
    "\xED\xA0\x80",
    "\xF0\x9F\x98\x80",
    "\xF4\x90\x80\x80",
    "\xEF\xBB\xBF",
    "\xFF",
    R"("session_id":"x",)",
    R"(,"session_id":"y")",
    R"("source":null,)",
    R"(,"agent_type":7)",
    R"("source":"a\u0041",)",
    R"({"session_id":"deep"})",
};

// `input` changed in one to four places, the same way for the same `rng`.
std::string mutated(std::string input, std::mt19937& rng) {
  // Gives a number from 0 to n - 1. For n of 0 it gives 0, which avoids a division by zero once
  // the input has been emptied.
  const auto below = [&rng](std::size_t n) -> std::size_t { return n == 0 ? 0 : rng() % n; };
  const std::size_t changes = 1 + below(4);
  for (std::size_t i = 0; i < changes; ++i) {
    // The place may be the very end, which is right for inserting. The changes that need a byte
    // there check for it and otherwise do nothing.
    const std::size_t at = below(input.size() + 1);
    switch (below(6)) {
      case 0:  // one byte replaced by any byte
        if (at < input.size()) input[at] = static_cast<char>(below(256));
        break;
      case 1:  // one byte replaced by a chosen text
        if (at < input.size()) input.replace(at, 1, kInsertions[below(kInsertions.size())]);
        break;
      case 2:  // a chosen text put in
        input.insert(at, kInsertions[below(kInsertions.size())]);
        break;
      case 3:  // a few bytes taken out
        // Taking out more bytes than remain is harmless, because erase stops at the end of the
        // string.
        if (at < input.size()) input.erase(at, 1 + below(4));
        break;
      case 4:  // the end cut off, now and then
        // A cut nearly always leaves the object unclosed, so it happens in one of four draws to
        // keep enough inputs that still parse.
        if (below(4) == 0) input.resize(at);
        break;
      default:  // a span of the input repeated
        // The span is 1 to 24 bytes, or fewer near the end. substr copies it first, so inserting
        // into the same string does not disturb it.
        if (!input.empty()) input.insert(at, input.substr(below(input.size()), 1 + below(24)));
        break;
    }
  }
  return input;
}

TEST(HookInputParseTest, MutatedInputsAreReadAsTheLibraryReadsThem) {
  // The fixed seed makes a failure repeat from run to run. One generator serves all bases, so
  // adding a base or changing the number of rounds alters the mutants that come after.
  std::mt19937 rng(33);
  std::size_t accepted = 0;
  std::size_t rejected = 0;
  std::size_t failures = 0;
  for (const std::string& base : kRealisticInputs) {
    // Each base must parse before it is changed; mutants of a broken base would nearly all be
    // rejected and test little.
    ASSERT_NE(hook_input_reference_parse(base), HookInput{}) << shown(base);
    EXPECT_EQ(hi::parse(base), hook_input_reference_parse(base)) << shown(base);
    // The limit of ten failures is shared by all bases. Once it is reached, later bases get no
    // mutants, which keeps the log short; a clean run tries 5 * 4000 = 20,000.
    for (int i = 0; i < 4000 && failures < 10; ++i) {
      const std::string input = mutated(base, rng);
      const HookInput expected = hook_input_reference_parse(input);
      // The conditional yields the counter itself, not a copy, so the increment lands in one of
      // the two.
      ++(expected == HookInput{} ? rejected : accepted);
      if (hi::parse(input) != expected) {
        ++failures;
        ADD_FAILURE() << "read differently from the library: " << shown(input);
      }
    }
  }
  // The corpus holds inputs of both kinds, or it proves little.
  EXPECT_GT(accepted, 0u);
  EXPECT_GT(rejected, 0u);
}

TEST(HookInputReadTest, InputOverTheCapIsReadToItsEndAndDropped) {
  struct Case {
    std::size_t size;
    std::size_t max;
    bool kept;
  };
  // A size equal to the cap is kept and one byte more drops everything, so a caller never gets a
  // shortened JSON text. At three times the cap, the reader has to go on well past the first byte
  // that is too many.
  const std::vector<Case> cases = {
      {0, 16, true},
      {16, 16, true},
      {17, 16, false},
      {hi::MAX_HOOK_INPUT_BYTES, hi::MAX_HOOK_INPUT_BYTES, true},
      {hi::MAX_HOOK_INPUT_BYTES + 1, hi::MAX_HOOK_INPUT_BYTES, false},
      {3 * hi::MAX_HOOK_INPUT_BYTES, hi::MAX_HOOK_INPUT_BYTES, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    // The file is removed when it is closed, and the deleter closes it even if an ASSERT below
    // ends the test early.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::tmpfile(), &std::fclose);
    ASSERT_TRUE(file);
    const std::string content(c.size, 'x');
    ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), file.get()), content.size());
    // Besides going back to the start, this is the repositioning C requires between writing to a
    // stream and reading from it.
    std::rewind(file.get());
    // Over the cap the result is an empty string, the same as for empty input, so the two cannot
    // be told apart from the result.
    EXPECT_EQ(hi::read_capped(file.get(), c.max), c.kept ? content : std::string());
    // Nothing is left for anyone else to read.
    EXPECT_EQ(std::fgetc(file.get()), EOF);
  }
}

}  // namespace
