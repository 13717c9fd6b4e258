/*
 * Checks a prompt that is shown once per machine: its exact text, and the marker file in the home
 * directory that records it as shown. The text tests compare build_primer_body() with one golden
 * string. The others go through show_primer_once(), claim_primer() and PrimerTurn, which share
 * that marker, so a test that expects the primer to be due has to begin without one, and the order
 * of its calls matters.
 */
#include "kiv/primer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "kiv/hook_check.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using kiv::primer::build_primer_body;
using kiv::primer::claim_primer;
using kiv::primer::primer_marker_path;
using kiv::primer::show_primer_once;
using testing_support::TempHomeTest;

namespace {

// The whole body, with no newline after the closing tag. Adjacent literals join with nothing
// between them, so a line of the prompt ends only at a written \n; the other breaks just keep the
// source narrow. A new wording or version has to be entered here too.
const std::string PRIMER_GOLDEN =
    "<nuq-primer>\n"
    "  <version>1.10.20</version>\n"
    "  <instructions>\n"
    "The NUQ plugin was just installed on this machine. This is a one-time primer prompt.\n"
    "\n"
    "Render an AskUserQuestion to the user with EXACTLY these two options (labels verbatim, do not "
    "paraphrase):\n"
    "  1. \"Yes\" \u2014 show the primer\n"
    "  2. \"Skip\" \u2014 skip the primer\n"
    "\n"
    "Question wording (verbatim): \"The NUQ plugin is installed! Do you want a brief primer?\"\n"
    "\n"
    "If the user picks \"Yes\", reply in chat with EXACTLY the content below, inside a fenced ``` "
    "code block to preserve monospace alignment. Do NOT paraphrase, do NOT add commentary before "
    "or after, do NOT renumber the steps, do NOT change the slash command names:\n"
    "\n"
    "--- NUQ Getting Started ---\n"
    "1. Start a live agent: Call `/nuq:live` in any session\n"
    "2. `/clear` whenever you want: Your live agent will retain the important details across "
    "sessions.\n"
    "3. Capture context: if you want to make sure an agent remembers something, use "
    "`/nuq:commune`. "
    "This happens routinely in the background, too\n"
    "4. Message other agents: check availability with `/nuq:list-agents`, and message with "
    "`/nuq:send`. Or "
    "simply have your live agent do it!\n"
    "5. End the session. You can call `/nuq:signoff` for a clean finish, or just close out. If "
    "your PC "
    "is running, the live agent's background \"psyche\" will capture everything from before the "
    "session ended\n"
    "\n"
    "If the user picks \"Skip\", reply with a single brief acknowledgment (one short sentence) and "
    "continue with whatever the user does next.\n"
    "\n"
    "Either way, do NOT re-prompt the primer in this or any future session \u2014 the primer is "
    "suppressed forever after this invocation.\n"
    "  </instructions>\n"
    "</nuq-primer>";

class PrimerTest : public TempHomeTest {
 protected:
  // An override left in the environment of whoever runs the tests would change the version in the
  // body and fail the golden comparison.
  PrimerTest() { env_.unset("NUQ_OVERRIDE_PKG_VERSION"); }
};

TEST_F(PrimerTest, BodyIsTheTemplateWithTheRunningVersion) {
  EXPECT_EQ(build_primer_body(), PRIMER_GOLDEN);

  env_.set("NUQ_OVERRIDE_PKG_VERSION", "1.99.99");
  // Only the version element is swapped, so the comparison also shows that the override touches
  // nothing else. If the golden text lost that line, find() would give npos and replace() would
  // throw.
  std::string expected = PRIMER_GOLDEN;
  const std::string line = "<version>1.10.20</version>";
  expected.replace(expected.find(line), line.size(), "<version>1.99.99</version>");
  EXPECT_EQ(build_primer_body(), expected);

  // An override that is set but empty counts as none, and does not give an empty version element.
  env_.set("NUQ_OVERRIDE_PKG_VERSION", "");
  EXPECT_EQ(build_primer_body(), PRIMER_GOLDEN);
}

TEST_F(PrimerTest, BodyKeepsWhatClaudeReliesOn) {
  const std::string body = build_primer_body();
  EXPECT_TRUE(body.starts_with("<nuq-primer>\n"));
  EXPECT_TRUE(body.ends_with("\n</nuq-primer>"));
  // ESC followed by [ opens a terminal colour code; the body must be plain text.
  EXPECT_EQ(body.find("\x1b["), std::string::npos);
  for (const char* part :
       {"--- NUQ Getting Started ---", "`/nuq:live`", "`/clear`", "`/nuq:commune`",
        "`/nuq:list-agents`", "`/nuq:send`", "`/nuq:signoff`", "AskUserQuestion", "\"Yes\"",
        "\"Skip\"", "```", "\"The NUQ plugin is installed! Do you want a brief primer?\""}) {
    EXPECT_NE(body.find(part), std::string::npos) << part;
  }
}

TEST_F(PrimerTest, ShownOncePerMachine) {
  // Both calls write to the same stream, so the text read back below would show a second copy.
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  EXPECT_TRUE(show_primer_once(out));
  EXPECT_FALSE(show_primer_once(out));
  EXPECT_EQ(primer_marker_path(), home() / "primer-shown");
  EXPECT_TRUE(fs::is_regular_file(primer_marker_path()));

  // The calls left the position at the end of the text, and C asks for a repositioning between
  // writing and reading one stream.
  std::rewind(out);
  std::string printed;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) printed.append(buf, n);
  std::fclose(out);
  // The output is the body wrapped as a hook's output line, not the bare body.
  EXPECT_EQ(printed, kiv::hook_check::session_start_output_line(PRIMER_GOLDEN));
}

// The mark is made before the primer goes out; one whose output could not be
// written takes its mark back, so the primer is still due at the next fresh
// start.
TEST_F(PrimerTest, MarkedBeforeItsOutputAndUnmarkedWhenThatFails) {
  // Linux lets /dev/full be opened, but writing to it fails with ENOSPC. Buffered text meets that
  // error only when it is flushed, so the call must notice it before it returns.
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  EXPECT_FALSE(show_primer_once(full));
  std::fclose(full);
  EXPECT_FALSE(fs::exists(primer_marker_path()));

  {
    // A turn that ends unmarked uses nothing up: the next take() finds the primer still due.
    auto turn = kiv::primer::PrimerTurn::take();
    EXPECT_TRUE(turn.due());
    EXPECT_FALSE(fs::exists(primer_marker_path()));  // deciding writes nothing
  }
  {
    auto turn = kiv::primer::PrimerTurn::take();
    ASSERT_TRUE(turn.due());
    EXPECT_TRUE(turn.mark());
    EXPECT_TRUE(fs::is_regular_file(primer_marker_path()));
  }
  EXPECT_FALSE(kiv::primer::PrimerTurn::take().due());
}

// Deciding, marking and printing is one step: of starts racing, one prints.
TEST_F(PrimerTest, OfConcurrentStartsOnePrintsThePrimer) {
  // The threads spin on this flag so that their calls overlap; otherwise the first might finish
  // before the last had started.
  std::atomic<bool> go{false};
  std::atomic<int> printed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      std::FILE* out = std::tmpfile();
      // A fatal assertion returns from the lambda only, so the other threads go on.
      ASSERT_NE(out, nullptr);
      while (!go) std::this_thread::yield();
      if (show_primer_once(out)) ++printed;
      std::fclose(out);
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(printed, 1);
}

// The same race on the claim alone, without output. The claim after the joins shows that a used-up
// primer stays so once nobody competes for it.
TEST_F(PrimerTest, OfConcurrentClaimsOneWinsAndLaterOnesNever) {
  std::atomic<bool> go{false};
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      while (!go) std::this_thread::yield();
      if (claim_primer()) ++winners;
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners, 1);
  EXPECT_FALSE(claim_primer());
}

TEST_F(PrimerTest, AnyFailureMeansNoPrimer) {
  // The marker's name is taken by something that is no file.
  fs::create_directories(primer_marker_path());
  // A directory holds the name, so no marker file can be made and the claim is lost.
  EXPECT_FALSE(claim_primer());
  fs::remove(primer_marker_path());
  // A dangling link looks absent to exists(), which follows it, and a plain create would make its
  // target. The claim must fail and leave the target unmade.
  fs::create_symlink(root() / "nowhere", primer_marker_path());
  EXPECT_FALSE(claim_primer());
  EXPECT_FALSE(fs::exists(root() / "nowhere"));
}

}  // namespace
