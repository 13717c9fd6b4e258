/*
 * Checks the JSON form of a perch record, the readers that take a pid from it, and the walk up the
 * process tree to a Claude process. Record tests start from base_fields, change one member as raw
 * text and hand the result to parse_info_json, or write a typed record and read it back. A large
 * group holds the fast reader to the answers of the full parser, error text included. The ancestor
 * tests start real process chains, because names and parents are read from running processes.
 */
#include "common/home/types.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <regex>
#include <utility>
#include <vector>

#include "common/platform/process.h"
#include "common/text/flat_json.h"
#include "common/text/utf8.h"
#include "support/forked_child.h"
#include "support/json_mutations.h"
#include "support/process_chain.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using namespace common::types;
using testing_support::ProcessChain;
using testing_support::TempDir;

namespace {

// The six required keys with raw JSON values; tests change one at a time.
std::vector<std::pair<std::string, std::string>> base_fields() {
  // Values are raw JSON, so texts carry their own quotes. The order is the one to_json_text
  // writes; the rewrite test compares the two texts directly and would fail if they drifted apart.
  return {{"kiv_id", "\"alpha\""},   {"started", "\"2026-01-01 00:00:00 PST\""},
          {"mode", "\"listen\""},    {"pid", "1234"},
          {"session_id", "\"s-1\""}, {"state", "\"listener\""}};
}

// Joins the pairs as they come, with no escaping and no check for repeated keys, which lets tests
// build records that are broken on purpose. The pairs a, 1 and b, 2 give {"a":1,"b":2}.
std::string object_text(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string text = "{";
  for (const auto& [key, raw] : fields) {
    // The text holds just the opening brace before the first member, so a length above 1 means
    // that a comma is due.
    if (text.size() > 1) text += ",";
    text += "\"" + key + "\":" + raw;
  }
  return text + "}";
}

// The base record with `key` set to the raw JSON `raw` (added when new).
std::string record_with(const std::string& key, const std::string& raw) {
  auto fields = base_fields();
  bool replaced = false;
  for (auto& field : fields) {
    if (field.first == key) {
      // Changed in place, so the key keeps its position; a key that is not among the base fields
      // goes to the end instead.
      field.second = raw;
      replaced = true;
    }
  }
  if (!replaced) fields.emplace_back(key, raw);
  return object_text(fields);
}

std::string record_without(const std::string& key) {
  auto fields = base_fields();
  std::erase_if(fields, [&](const auto& field) { return field.first == key; });
  return object_text(fields);
}

// Gives the optional members a value too, so that the text written from it shows where each of
// them stands.
InfoJson full_record() {
  InfoJson info;
  info.kiv_id = "alpha";
  info.started = "2026-01-01 00:00:00 PST";
  info.mode = "listen";
  info.pid = PidValue::number(1234);
  info.session_id = "s-1";
  info.state = PerchState::Live;
  info.parent_pid = 77;
  info.parent_start = 123456;
  info.parent_id = "p";
  info.agent_id = "a";
  info.cwd = "/repo/foo";
  info.project_history = {"one", "two"};
  return info;
}

TEST(InfoJsonTest, WritesCompactTextWithKeysInFieldOrder) {
  const InfoJson info = full_record();
  const std::string text = to_json_text(info);
  // Pins the whole text: the key order, the lack of white space, and numbers written without
  // quotes.
  EXPECT_EQ(text,
            R"({"kiv_id":"alpha","started":"2026-01-01 00:00:00 PST","mode":"listen","pid":1234,)"
            R"("session_id":"s-1","state":"live","parent_pid":77,"parent_start":123456,)"
            R"("parent_id":"p","agent_id":"a",)"
            R"("cwd":"/repo/foo","project_history":["one","two"]})");
  const auto back = parse_info_json(text);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, info);
}

TEST(InfoJsonTest, CreateFillsTheRestAndOptionalKeysStayOut) {
  const InfoJson listener =
      InfoJson::create("beta", "listen", 42, "", PerchState::Listener, std::nullopt, std::nullopt);
  // The zone may read PST, PDT or PT, so the test passes in summer and in winter.
  EXPECT_TRUE(std::regex_match(listener.started,
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (PST|PDT|PT))")))
      << listener.started;
  EXPECT_EQ(listener.pid, PidValue::number(42));
  EXPECT_FALSE(listener.parent_id || listener.agent_id);
  EXPECT_TRUE(listener.project_history.empty());
  // The session id is required and is written even when empty, while an empty project history and
  // unset optionals leave no key behind.
  EXPECT_EQ(to_json_text(listener), R"({"kiv_id":"beta","started":")" + listener.started +
                                        R"(","mode":"listen","pid":42,"session_id":"",)"
                                        R"("state":"listener"})");

  const InfoJson live = InfoJson::create("gamma", "listen", 42, "sess", PerchState::Live, 9u,
                                         std::string("/repo/foo"));
  const std::string text = to_json_text(live);
  // The two members must stand side by side, which shows that the unset parent_start, parent_id
  // and agent_id between them were left out.
  EXPECT_NE(text.find(R"("parent_pid":9,"cwd":"/repo/foo")"), std::string::npos) << text;
  EXPECT_EQ(parse_info_json(text)->cwd, "/repo/foo");
}

TEST(InfoJsonTest, ReadsAMinimalRecordInAnyKeyOrder) {
  // White space around colons and line breaks, and the keys in reverse order, must not matter to
  // the reader.
  const auto info = parse_info_json(
      " {\n \"state\" : \"live\", \"session_id\":\"s\", \"pid\":1234,\n"
      " \"mode\":\"listen\", \"started\":\"x\", \"kiv_id\":\"k\" }\n");
  ASSERT_TRUE(info.ok()) << info.error();
  EXPECT_EQ(info->kiv_id, "k");
  EXPECT_EQ(info->state, PerchState::Live);
  EXPECT_EQ(info->pid.as_number(), 1234u);
  EXPECT_FALSE(info->cwd.has_value());
  EXPECT_FALSE(info->parent_pid.has_value());
  EXPECT_TRUE(info->project_history.empty());
}

// Checks the name in both directions by itself and then inside a record, so the writer and the
// reader cannot agree on a name of their own that differs from to_text.
TEST(InfoJsonTest, EveryStateRoundTripsByItsLowerCaseName) {
  const std::pair<PerchState, const char*> cases[] = {
      {PerchState::Listener, "listener"}, {PerchState::Capsule, "capsule"},
      {PerchState::Live, "live"},         {PerchState::Psyche, "psyche"},
      {PerchState::Spine, "spine"},       {PerchState::Touch, "touch"},
      {PerchState::Working, "working"},
  };
  for (const auto& [state, text] : cases) {
    EXPECT_EQ(to_text(state), text);
    EXPECT_EQ(perch_state_from_text(text), state);
    InfoJson info = full_record();
    info.state = state;
    const std::string written = to_json_text(info);
    EXPECT_NE(written.find(std::string("\"state\":\"") + text + "\""), std::string::npos);
    EXPECT_EQ(parse_info_json(written)->state, state);
  }
}

TEST(InfoJsonTest, PidReadsAsNumberOrTextOnly) {
  const std::pair<const char*, PidValue> good[] = {
      {"1234", PidValue::number(1234)},
      {"0", PidValue::number(0)},
      {"4294967295", PidValue::number(4294967295u)},
      {"\"BUSY\"", PidValue::text("BUSY")},
      {"\"1234\"", PidValue::text("1234")},
  };
  for (const auto& [raw, want] : good) {
    const auto info = parse_info_json(record_with("pid", raw));
    ASSERT_TRUE(info.ok()) << raw << ": " << info.error();
    EXPECT_EQ(info->pid, want) << raw;
    // Writing the record again must give back the same raw value, quotes included, so the number
    // and text forms never blend.
    EXPECT_NE(to_json_text(*info).find(std::string("\"pid\":") + raw), std::string::npos);
  }
  for (const char* raw : {"-1", "4294967296", "1.5", "1.0", "true", "false", "null", "[]", "{}"}) {
    const auto info = parse_info_json(record_with("pid", raw));
    ASSERT_FALSE(info.ok()) << raw;
    EXPECT_NE(info.error().find("neither form of PidValue"), std::string::npos) << info.error();
  }
}

TEST(InfoJsonTest, RejectsWhatTheRecordCannotHold) {
  // Each entry pairs a label for the failure message with a whole record. The limits are one past
  // the type: 4294967296 is 2^32 for parent_pid and 18446744073709551616 is 2^64 for parent_start.
  // Null is refused here for mode and for project_history, unlike for the optional members.
  std::vector<std::pair<std::string, std::string>> bad = {
      {"state capital", record_with("state", "\"Live\"")},
      {"state unknown", record_with("state", "\"sleeping\"")},
      {"state number", record_with("state", "1")},
      {"parent_pid negative", record_with("parent_pid", "-1")},
      {"parent_pid too large", record_with("parent_pid", "4294967296")},
      {"parent_pid text", record_with("parent_pid", "\"12\"")},
      {"parent_start negative", record_with("parent_start", "-1")},
      {"parent_start too large", record_with("parent_start", "18446744073709551616")},
      {"parent_start text", record_with("parent_start", "\"12\"")},
      {"cwd number", record_with("cwd", "1")},
      {"agent_id array", record_with("agent_id", "[]")},
      {"mode null", record_with("mode", "null")},
      {"history null", record_with("project_history", "null")},
      {"history of numbers", record_with("project_history", "[1]")},
      {"history text", record_with("project_history", "\"x\"")},
      {"trailing text", record_with("pid", "1") + "x"},
      {"not an object", "[1,2]"},
      {"not JSON", "{not valid json"},
      {"empty", ""},
  };
  // Each required key is dropped in turn while the other five stay valid, so the missing key is
  // the only reason for the refusal.
  for (const std::string key : {"kiv_id", "started", "mode", "pid", "session_id", "state"}) {
    bad.emplace_back("missing " + key, record_without(key));
  }
  // A key given twice is refused, whether the record knows it or not.
  auto twice = base_fields();
  // Repeats the value the record already has: even two equal values for one key are refused.
  twice.emplace_back("pid", "1234");
  bad.emplace_back("pid twice", object_text(twice));
  twice = base_fields();
  twice.emplace_back("note", "1");
  twice.emplace_back("note", "2");
  bad.emplace_back("unknown key twice", object_text(twice));

  for (const auto& [what, text] : bad) {
    EXPECT_FALSE(parse_info_json(text).ok()) << what << ": " << text;
  }
}

TEST(InfoJsonTest, NullOptionalsAndUnknownKeysVanishOnRewrite) {
  auto fields = base_fields();
  // For these keys null means the same as leaving the key out.
  for (const char* key : {"parent_pid", "parent_start", "parent_id", "agent_id", "cwd"})
    fields.emplace_back(key, "null");
  fields.emplace_back("note", "{\"deep\":[1,2]}");
  const auto info = parse_info_json(object_text(fields));
  ASSERT_TRUE(info.ok()) << info.error();
  EXPECT_FALSE(info->parent_pid || info->parent_start || info->parent_id || info->agent_id ||
               info->cwd);
  // The nulls and the unknown key are gone after one read and write, so a rewrite does not carry
  // along members that the record type does not hold.
  EXPECT_EQ(to_json_text(*info), object_text(base_fields()));
}

// Paths need not be valid UTF-8 on disk, but the written record has to be. Bad bytes are swapped
// for U+FFFD, so such a path does not read back as it was.
TEST(InfoJsonTest, InvalidUtf8IsReplacedNotThrown) {
  InfoJson info = full_record();
  info.cwd = std::string("/repo/\xff\xfe");
  // The last byte opens a two-byte sequence that never ends, which is a different fault from the
  // two bytes in cwd that cannot occur in UTF-8 at all.
  info.project_history = {"ok", "bad\xc3"};
  std::string text;
  ASSERT_NO_THROW(text = to_json_text(info));
  EXPECT_TRUE(common::utf8::is_valid(text));
  const auto back = parse_info_json(text);
  ASSERT_TRUE(back.ok()) << back.error();
  // Two bad bytes give two replacement characters, one for each byte.
  EXPECT_EQ(back->cwd, "/repo/\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(InfoJsonTest, RecordReadersOfAPerchDirectory) {
  TempDir dir;
  // Not created yet, so the first reads meet a missing directory and must answer with nothing
  // instead of failing.
  const fs::path perch = dir.path() / "p";
  // No record at all.
  EXPECT_FALSE(get_pid_from_info(perch).has_value());
  EXPECT_FALSE(get_parent_pid_from_info(perch).has_value());

  testing_support::write_file(perch / "info.json", record_with("pid", "1234"));
  EXPECT_EQ(get_pid_from_info(perch), 1234u);
  EXPECT_FALSE(get_parent_pid_from_info(perch).has_value());

  // Position 1 is just behind the opening brace, so the new member goes first and brings its own
  // trailing comma.
  testing_support::write_file(perch / "info.json",
                              record_with("pid", "\"BUSY\"").insert(1, "\"parent_pid\":55,"));
  // A text pid yields no number, but it does not spoil the record: the parent pid is still read
  // from it.
  EXPECT_FALSE(get_pid_from_info(perch).has_value());
  EXPECT_EQ(get_parent_pid_from_info(perch), 55u);

  testing_support::write_file(perch / "info.json", "{not valid json");
  EXPECT_FALSE(get_pid_from_info(perch).has_value());
  EXPECT_FALSE(read_info_in(perch).has_value());
}

// parse_info_json reads plain records without the full JSON parser; its
// answer must be the full parser's answer, error text included.
void expect_same_as_full_parser(const std::string& what, const std::string& text) {
  const auto fast = parse_info_json(text);
  const auto full = detail::parse_info_json_full(text);
  // Must be an ASSERT, since the lines below read the value or the error that both results are
  // then known to have. It returns from this helper only, so the caller goes on with its next
  // case.
  ASSERT_EQ(fast.ok(), full.ok()) << what << ": " << text;
  if (full.ok()) {
    EXPECT_EQ(*fast, *full) << what << ": " << text;
  } else {
    // The wording must match as well, so a caller cannot tell from an error which reader met the
    // record.
    EXPECT_EQ(fast.error(), full.error()) << what << ": " << text;
  }
}

TEST(InfoJsonTest, AnswersAsTheFullParserForEveryShapeOfRecord) {
  using namespace std::string_literals;
  // Cases built with insert(1, ...) put a second copy of a key right after the opening brace,
  // ahead of the first. The trailing NUL needs the s suffix: as a plain literal it would count as
  // an empty string and add nothing.
  std::vector<std::pair<std::string, std::string>> cases = {
      {"full record", to_json_text(full_record())},
      {"base record", object_text(base_fields())},
      {"white space and any order",
       " {\n \"state\" : \"live\", \"session_id\":\"s\", \"pid\":1234,\n"
       " \"mode\":\"listen\", \"started\":\"x\", \"kiv_id\":\"k\" }\n"},
      {"empty object", "{}"},
      {"not an object", "[1,2]"},
      {"null", "null"},
      {"not JSON", "{not valid json"},
      {"empty", ""},
      {"trailing text", object_text(base_fields()) + "x"},
      {"trailing white space", object_text(base_fields()) + " \r\n\t"},
      {"trailing NUL", object_text(base_fields()) + "\0"s},
      {"byte-order mark", "\xef\xbb\xbf" + object_text(base_fields())},
      {"escaped cwd", record_with("cwd", R"("\/home\/u\u00fc")")},
      {"escaped session", record_with("session_id", R"("a\"b")")},
      {"non-ASCII cwd", record_with("cwd", "\"/home/\xc3\xbc\"")},
      {"invalid UTF-8 cwd", record_with("cwd", "\"/home/\xff\"")},
      {"control byte in cwd", record_with("cwd", "\"/home/\x01\"")},
      {"pid twice", object_text(base_fields()).insert(1, "\"pid\":1,")},
      {"unknown key twice", record_with("note", "1").insert(1, "\"note\":2,")},
      {"duplicate inside an unknown key", record_with("note", R"({"a":1,"a":2})")},
      {"duplicate deep in an unknown array", record_with("note", R"([{"b":{"a":1,"a":2}}])")},
      {"same key in sibling objects", record_with("note", R"([{"a":1},{"a":2}])")},
  };
  // Each field with values of every kind: the right ones, the wrong ones,
  // and the ones only the full parser reads.
  const std::pair<const char*, std::vector<std::string>> values[] = {
      {"kiv_id", {"\"k\"", "\"\"", "null", "1", "[]", "[\"k\"]", "{}", "true"}},
      {"mode", {"\"listen\"", "null", "-1", "\"li\\u0073ten\""}},
      {"pid",
       {"0",
        "1234",
        "4294967295",
        "4294967296",
        "18446744073709551615",
        "18446744073709551616",
        "99999999999999999999999",
        "-1",
        "-0",
        "1.0",
        "1e3",
        "01",
        "\"BUSY\"",
        "\"1234\"",
        "\"\"",
        "null",
        "true",
        "[]",
        "[\"1\"]",
        "{}"}},
      {"state",
       {"\"listener\"", "\"capsule\"", "\"live\"", "\"psyche\"", "\"spine\"", "\"touch\"",
        "\"working\"", "\"Live\"", "\"sleeping\"", "\"\"", "\"liv\\u0065\"", "1", "null"}},
      {"parent_pid",
       {"0", "77", "4294967295", "4294967296", "18446744073709551616", "-1", "1.5", "\"12\"",
        "null", "[]", "false"}},
      {"parent_start",
       {"0", "123456", "18446744073709551615", "18446744073709551616", "-1", "1.5", "\"12\"",
        "null", "[]"}},
      {"parent_id", {"\"p\"", "null", "1", "[]", "{}"}},
      {"agent_id", {"\"a\"", "null", "\"\"", "[\"a\"]", "0"}},
      {"cwd", {"\"/home/u/p\"", "null", "\"\"", "1", "[\"/a\"]"}},
      {"project_history",
       {"[]", "[\"/a\"]", "[\"/a\",\"/b\",\"/a\"]", "null", "\"/a\"", "[1]", "[\"/a\",null]",
        "[[\"/a\"]]", "[\"/\\u00fc\"]", "[\"/\xc3\xbc\"]", "{}", "0"}},
      // Keys the record does not know: skipped, whatever they hold.
      {"note",
       {"1", "-1", "2.5", "1e400", "true", "null", "\"x\"", "[1,[2]]", R"({"deep":{"x":[1]}})"}},
  };
  // Puts one value at a time into an otherwise valid base record, so a difference between the
  // readers points at that key. The label, such as pid=01, names the pair.
  for (const auto& [key, raws] : values) {
    for (const auto& raw : raws)
      cases.emplace_back(std::string(key) + "=" + raw, record_with(key, raw));
  }
  // Which of several faults is reported first matters when error texts are compared, so each
  // missing required key gets a case of its own.
  for (const std::string key : {"kiv_id", "started", "mode", "pid", "session_id", "state"}) {
    cases.emplace_back("missing " + key, record_without(key));
  }
  for (const auto& [what, text] : cases) expect_same_as_full_parser(what, text);
}

// Hooks read a perch record on every run; the records kiv writes, in any
// script, must stay of the shape the small reader takes, or every hook pays
// for the full parser without anything failing.
TEST(InfoJsonTest, TheRecordsKivWritesTakeTheSmallReader) {
  struct Case {
    const char* what;
    InfoJson info;
  };
  InfoJson listener =
      InfoJson::create("alice", "listen", 4242, "0a1b2c3d-1111-4222-8333-444455556666",
                       PerchState::Listener, 77, "/home/u/project");
  // Set by hand because create takes no start time for the parent.
  listener.parent_start = 987654321;
  // Holds UTF-8 sequences of two, three and four bytes, unescaped, so a reader that gave up on
  // anything beyond ASCII would be noticed.
  InfoJson accented = InfoJson::create("bob", "listen", 1, "s", PerchState::Live, std::nullopt,
                                       "/home/jos\xc3\xa9/projet \xe2\x82\xac");
  accented.project_history = {"/home/jos\xc3\xa9/projet \xe2\x82\xac", "/srv/\xf0\x9f\x9a\x80"};
  accented.parent_id = "alice";
  accented.agent_id = "bob";
  InfoJson busy = InfoJson::create("t-psyche", "listen", 1, "s", PerchState::Psyche, std::nullopt,
                                   std::nullopt);
  busy.pid = PidValue::text("BUSY");
  const Case cases[] = {{"listener", listener}, {"UTF-8 texts", accented}, {"busy psyche", busy}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = to_json_text(c.info);
    // Asks the small reader directly. The answer of parse_info_json could not show a fallback,
    // since the full parser would return the same record.
    EXPECT_TRUE(common::flat_json::read_object(text).has_value()) << text;
    const auto read = parse_info_json(text);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(*read, c.info);
  }
}

TEST(InfoJsonTest, DamagedRecordsAnswerAsTheFullParser) {
  InfoJson busy = full_record();
  busy.pid = PidValue::text("BUSY");
  // Leaves an optional key out, so the two records differ in their set of members as well as in
  // the form of the pid.
  busy.parent_id.reset();
  for (const auto& record : {to_json_text(full_record()), to_json_text(busy)}) {
    // The mutated texts may be valid or broken; either is fine, because the test asks only that
    // both readers agree.
    for (const auto& text : testing_support::json_mutations(record, 33, 2500)) {
      expect_same_as_full_parser("mutation", text);
    }
  }
}

TEST(ProcessLivenessTest, OwnProcessIsAliveAndZeroIsNot) {
  EXPECT_TRUE(is_process_alive(common::process::current_pid()));
  // Signal calls take 0 to mean the caller's own process group, so a bare kill probe would succeed
  // here.
  EXPECT_FALSE(is_process_alive(0));
  // As a signed pid_t this is -1, which kill() reads as all processes it may signal, so it needs
  // the same care as 0.
  EXPECT_FALSE(is_process_alive(4294967295u));
}

// Builds chains of real processes. A link is recognised by its kernel name or by its argv[0], and
// the two helpers give a test control over both.
class ClaudeAncestorTest : public ::testing::Test {
 protected:
  ClaudeAncestorTest() {
    // The kernel names a process after the file it was started from, so a
    // link called claude-fake stands in for the Claude Code program.
    fs::create_symlink(testing_support::chain_node_program(), claude_fake_);
  }
  // The kernel name stays that of the chain program whatever argv0 is, so a test can vary argv[0]
  // alone.
  ProcessChain::Link plain(const char* argv0 = "bash") {
    return {testing_support::chain_node_program(), argv0};
  }
  ProcessChain::Link claude() { return {claude_fake_, "claude-fake"}; }

  // Must be declared before claude_fake_, whose initial value reads this directory's path; members
  // are initialised in the order of declaration.
  TempDir dir_;
  fs::path claude_fake_ = dir_.path() / "claude-fake";
};

TEST_F(ClaudeAncestorTest, FindsClaudeTwoLinksUp) {
  ProcessChain chain({claude(), plain(), plain()}, dir_.path());
  EXPECT_EQ(find_claude_ancestor(chain.leaf()), chain.pid(0));
}

TEST_F(ClaudeAncestorTest, ArgvZeroNameCountsInAnyCase) {
  // The kernel name is chain_node; only argv[0] says CLAUDE.
  ProcessChain chain({plain("/usr/local/bin/CLAUDE"), plain()}, dir_.path());
  EXPECT_EQ(find_claude_ancestor(chain.leaf()), chain.pid(0));
}

TEST_F(ClaudeAncestorTest, LooksAtTenLinksButNotEleven) {
  // Claude at exactly ten links up is found.
  std::vector<ProcessChain::Link> links = {claude()};
  // One Claude and ten plain links make the leaf index 10, so index 0 lies exactly ten parents
  // above it.
  for (int i = 0; i < 10; ++i) links.push_back(plain());
  {
    ProcessChain chain(links, dir_.path());
    EXPECT_EQ(find_claude_ancestor(chain.leaf()), chain.pid(0));
  }
  // One link further it is not, and the answer is the direct parent; the
  // starting process's own Claude-like name does not count either.
  links.push_back(claude());
  // There are now twelve links and the leaf is index 11, which puts the Claude at index 0 eleven
  // parents up, out of reach.
  ProcessChain chain(links, dir_.path());
  // The leaf is the last index, size - 1, so its direct parent is size - 2, here index 10.
  EXPECT_EQ(find_claude_ancestor(chain.leaf()), chain.pid(links.size() - 2));
}

TEST_F(ClaudeAncestorTest, UnreadableStartGivesNothing) {
  EXPECT_FALSE(find_claude_ancestor(0).has_value());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // Uses _exit so that the forked copy ends at once, without running the exit handlers it shares
  // with the test program.
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  // The child has been reaped by now, so there is no process left from which to read a parent.
  EXPECT_FALSE(find_claude_ancestor(static_cast<std::uint32_t>(child)).has_value());
}

TEST_F(ClaudeAncestorTest, OwnProcessAnswersTheParentOrAClaudeAncestor) {
  const auto answer = get_parent_pid();
  ASSERT_TRUE(answer.has_value());
  // The direct parent is the fallback answer when no Claude is found; any other answer has to be
  // justified by its name.
  if (*answer != static_cast<std::uint32_t>(::getppid())) {
    // The tests themselves may run below a real Claude Code process.
    const auto names = common::process::names_of(*answer);
    std::string both = names.comm + " " + names.argv0;
    // Lower-cased because the match ignores case. The cast to unsigned char is needed since
    // tolower is undefined for negative values.
    for (char& c : both) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_NE(both.find("claude"), std::string::npos) << both;
  }
}

// A hook keeps the first walk's answer for its later lookups; a process it
// forks meanwhile has a chain of its own and walks it.
TEST_F(ClaudeAncestorTest, OneWalkPerScopeAndAForkedChildWalksItsOwn) {
  // Taken before any scope opens, as the reference that the answers inside and after the scopes
  // must equal.
  const auto outside = get_parent_pid();
  {
    // A child's walk stops at this process.
    const testing_support::ScopedProcessName claude("claude-once");
    const ParentPidOnce outer;
    EXPECT_EQ(get_parent_pid(), outside);
    {
      // Scopes may nest: the inner one ending must not disturb the answer given while the outer
      // one is still open.
      const ParentPidOnce inner;
      EXPECT_EQ(get_parent_pid(), outside);
    }
    EXPECT_EQ(get_parent_pid(), outside);
    // Read before the fork, because the same call inside the child would give the child's own pid.
    const auto self = common::process::current_pid();
    // The child starts with a copy of this process's memory, including an answer already kept. It
    // must walk again and find this process, which now bears a Claude name, instead of repeating
    // the parent's answer.
    testing_support::ForkedChild child([&] { return get_parent_pid() == self ? 0 : 1; });
    EXPECT_EQ(child.wait(), 0);
  }
  EXPECT_EQ(get_parent_pid(), outside);
}

}  // namespace
