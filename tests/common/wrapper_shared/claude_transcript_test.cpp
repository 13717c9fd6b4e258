/*
 * Writes small JSONL transcripts under a temporary home, then checks that find_transcript locates
 * one by its session id and that recent_prompts pulls the user's prompts out of one. The lookup
 * takes a projects root, a project path and an id, and still succeeds when the folder is not named
 * by the plain encoding. A failed lookup or an unusable file gives an empty result.
 */
#include "common/wrapper_shared/claude_transcript.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "common/home/kivery.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using common::claude_transcript::find_transcript;
using common::claude_transcript::recent_prompts;
using Prompts = std::vector<std::string>;
using nlohmann::json;
using testing_support::write_file;

namespace {

constexpr const char* kSession = "0a1b2c3d-1111-4222-8333-444455556666";

class ClaudeTranscriptTest : public testing_support::TempHomeTest {
 protected:
  fs::path projects() const { return root() / "projects"; }
  fs::path transcript_in(const std::string& folder) const {
    return projects() / folder / (std::string(kSession) + ".jsonl");
  }
};

// The client names the folder of a long path (cut, with a hash) and of a
// path with a character outside the Basic Multilingual Plane (two dashes)
// otherwise than the encoding: the session id finds the transcript there.
TEST_F(ClaudeTranscriptTest, FoundByItsIdWhereverTheClientPutIt) {
  const fs::path plain = root() / "work" / "my_tool";
  // The encoded name runs past 200 characters, so the cut at 200 in the case below really drops
  // something.
  const fs::path long_path = root() / std::string(229, 'a');
  const fs::path emoji = root() / "proj-\xF0\x9F\x9A\x80";
  struct Case {
    const char* name;
    fs::path project;
    std::string folder;
  };
  // The emoji ends its path, so one more dash after the encoded name makes the two dashes.
  const Case cases[] = {
      {"encoded", plain, common::kivery::encode_project_path(plain)},
      {"long, cut with a hash", long_path,
       common::kivery::encode_project_path(long_path).substr(0, 200) + "-1a2b3c"},
      {"two dashes for the emoji", emoji, common::kivery::encode_project_path(emoji) + "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one session id, so a transcript left by the case before could be found
    // instead.
    fs::remove_all(projects());
    fs::create_directories(projects() / "some-other-project");
    write_file(transcript_in(c.folder), "{}\n");
    EXPECT_EQ(find_transcript(projects(), c.project, kSession), transcript_in(c.folder));
  }
}

TEST_F(ClaudeTranscriptTest, NothingForAnotherIdAMissingRootOrAnIdThatIsNoSessionId) {
  write_file(transcript_in("x"), "{}\n");
  EXPECT_FALSE(find_transcript(projects(), root(), "0a1b2c3d-1111-4222-8333-000000000000"));
  EXPECT_FALSE(find_transcript(root() / "nowhere", root(), kSession));
  // This is the file that the id "." would name, so the refusal below comes from the id and not
  // from an absent file.
  write_file(projects() / "x" / "..jsonl", "{}\n");
  EXPECT_FALSE(find_transcript(projects(), root(), "."));
  // Joined to folder x, this id would lead back to the transcript that does exist.
  EXPECT_FALSE(find_transcript(projects(), root(), "../x/" + std::string(kSession)));
}

TEST_F(ClaudeTranscriptTest, ThePromptsAreTheUserTextsNotToolResultsOrMetaLines) {
  const auto line = [](const json& value) { return value.dump() + "\n"; };
  const auto user = [&](const json& content) {
    return line({{"type", "user"}, {"message", {{"role", "user"}, {"content", content}}}});
  };
  // Of these six records two are prompts; the answer, the tool result, the meta line and the last
  // line, cut off in mid-string, add nothing.
  const std::string text =
      user("first prompt\n") +
      line({{"type", "assistant"},
            {"message", {{"content", json::array({{{"type", "text"}, {"text", "answer"}}})}}}}) +
      user(json::array(
          {{{"type", "text"}, {"text", "second"}}, {{"type", "text"}, {"text", "prompt"}}})) +
      user(json::array({{{"type", "tool_result"}, {"content", "ok"}}})) +
      line({{"type", "user"}, {"isMeta", true}, {"message", {{"content", "a reminder"}}}}) +
      "{\"type\":\"user\",\"message\":{\"content\":\"cut sh";
  const fs::path path = root() / "t.jsonl";
  write_file(path, text);
  // Text blocks of one message are joined by a newline, and a prompt keeps its own trailing
  // newline.
  EXPECT_EQ(recent_prompts(path), (Prompts{"first prompt\n", "second\nprompt"}));

  write_file(path, user("only one"));
  EXPECT_EQ(recent_prompts(path), Prompts{"only one"});
  write_file(path, "not json\n");
  EXPECT_TRUE(recent_prompts(path).empty());
  EXPECT_TRUE(recent_prompts(root() / "missing.jsonl").empty());
}

}  // namespace
