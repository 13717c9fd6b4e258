#include "live/start.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_home.h"

namespace {

class StartTest : public testing_support::TempHomeTest {};

TEST_F(StartTest, PidFileLiesInThePrivateStatusDirectory) {
  EXPECT_EQ(live::start::psyche_wrapper_pid_file("t"), home() / "status" / ".psyche-wrapper-t.pid");
  struct stat st {};
  ASSERT_EQ(::stat((home() / "status").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
