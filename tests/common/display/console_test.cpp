/*
 * Checks the bytes of the status and warning lines with and without colour, and when colour is
 * chosen. The builders take an explicit colour flag; the writers decide for themselves from the
 * stream and NO_COLOR, so the tests feed them a pseudo-terminal and a plain file and compare with
 * the builders' output. NO_COLOR is set or unset before each write, as the decision depends on its
 * value at that time.
 */
#include "common/display/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_home.h"

using namespace common::console;

namespace {

// Everything written to a temporary FILE*.
template <typename Write>
std::string written_to_file(Write write) {
  std::FILE* f = std::tmpfile();
  if (f == nullptr) return "<tmpfile failed>";
  write(f);
  std::rewind(f);
  std::string out;
  char buf[256];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

// A pseudo-terminal: `out` writes to its terminal side, `read_back` answers
// what arrived (output processing off, so bytes come back as written).
class Pty {
 public:
  // A failed step returns early and leaves out_ null, which the test asserts on before it writes.
  // O_NOCTTY keeps the terminal from becoming the controlling one of the test process.
  Pty() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    const int slave = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
    if (slave < 0) return;
    // Raw mode is set before the first write, or a line's "\n" could come back as "\r\n".
    termios mode{};
    ::tcgetattr(slave, &mode);
    ::cfmakeraw(&mode);
    ::tcsetattr(slave, TCSANOW, &mode);
    out_ = ::fdopen(slave, "w");
  }
  // fclose also closes the descriptor handed to fdopen, so the master is the one left to close by
  // hand.
  ~Pty() {
    if (out_) std::fclose(out_);
    if (master_ >= 0) ::close(master_);
  }
  std::FILE* out() const { return out_; }
  std::string read_back() const {
    std::string got;
    char buf[256];
    pollfd p{master_, POLLIN, 0};
    // The terminal side is still open, so no end of file comes: 200 ms without new bytes ends the
    // loop.
    while (::poll(&p, 1, 200) == 1) {
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }

 private:
  int master_ = -1;
  std::FILE* out_ = nullptr;
};

const std::string kIcon = "\xe2\x9c\x96";
const std::string kMessage = "CLEANED:alpha (session cleanup)";

TEST(Console, LineBytes) {
  EXPECT_EQ(status_line(kIcon, kMessage), "\x1b[36m" + kIcon + " " + kMessage + "\x1b[0m\n");
  EXPECT_EQ(status_line(kIcon, kMessage, false), kIcon + " " + kMessage + "\n");
  // U+26A0 with no variation selector after it.
  EXPECT_EQ(warning_line("x"), "\x1b[31m\xe2\x9a\xa0 x\x1b[0m\n");
  EXPECT_EQ(warning_line("x", false), "\xe2\x9a\xa0 x\n");
}

TEST(Console, ColourOnlyOnATerminalWithoutNoColor) {
  testing_support::ScopedEnv env;
  struct Case {
    const char* name;
    std::optional<std::string> no_color;
    bool terminal;
    bool colour;
  };
  // A non-empty NO_COLOR turns colour off whatever it says, "0" included; an empty one counts as
  // unset. A file gets no colour in either case.
  const std::vector<Case> cases = {
      {"terminal", std::nullopt, true, true},     {"terminal, NO_COLOR empty", "", true, true},
      {"terminal, NO_COLOR=1", "1", true, false}, {"terminal, NO_COLOR=0", "0", true, false},
      {"file", std::nullopt, false, false},       {"file, NO_COLOR=1", "1", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.no_color) {
      env.set("NO_COLOR", *c.no_color);
    } else {
      env.unset("NO_COLOR");
    }
    std::string written;
    if (c.terminal) {
      Pty pty;
      ASSERT_NE(pty.out(), nullptr);
      EXPECT_EQ(wants_colour(pty.out()), c.colour);
      write_status_line(pty.out(), kIcon, kMessage);
      write_warning_line(pty.out(), "x");
      // Read while the stream is open, so the lines must have left its buffer by the time the
      // writers return.
      written = pty.read_back();
    } else {
      written = written_to_file([](std::FILE* f) {
        EXPECT_FALSE(wants_colour(f));
        write_status_line(f, kIcon, kMessage);
        write_warning_line(f, "x");
      });
    }
    EXPECT_EQ(written, status_line(kIcon, kMessage, c.colour) + warning_line("x", c.colour));
  }
}

TEST(Console, PublicLinesGoToStandardErrorOnly) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  eprint_status_line(kIcon, kMessage);
  eprint_warning_line("x");
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string out = testing::internal::GetCapturedStdout();
  // The capture is a file, not a terminal: no colour codes.
  EXPECT_EQ(err, status_line(kIcon, kMessage, false) + warning_line("x", false));
  EXPECT_EQ(out, "");
}

}  // namespace
