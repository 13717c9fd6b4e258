#include "common/home/file_read.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_home.h"

namespace {

using common::file_read::read_file;

TEST(FileReadTest, ReadsWholeFilesAndAnswersNothingOtherwise) {
  testing_support::TempDir dir;
  const auto path = dir.path() / "f.txt";
  testing_support::write_file(path, std::string("a\0b\n", 4));
  EXPECT_EQ(read_file(path), std::string("a\0b\n", 4));
  EXPECT_EQ(read_file(dir.path() / "missing"), std::nullopt);
  EXPECT_EQ(read_file(dir.path()), std::nullopt);
  // Opens, then fails to read (EIO at offset 0): the same road as a /proc
  // entry of a process that ends between the open and the read.
  EXPECT_EQ(read_file("/proc/self/mem"), std::nullopt);
}

TEST(FileReadTest, ReadsFilesOfEverySizeWhole) {
  testing_support::TempDir dir;
  for (const std::size_t size : {std::size_t{1}, std::size_t{4095}, std::size_t{4096},
                                 std::size_t{65536}, std::size_t{200000}}) {
    std::string text(size, 'x');
    text.back() = '\n';
    const auto path = dir.path() / ("f" + std::to_string(size));
    testing_support::write_file(path, text);
    EXPECT_EQ(read_file(path), text) << size;
  }
  // A /proc entry reports size 0 however much it holds.
  const auto maps = read_file("/proc/self/smaps");
  ASSERT_TRUE(maps);
  EXPECT_GT(maps->size(), 8192u);
  EXPECT_TRUE(maps->ends_with('\n'));
}

TEST(FileReadTest, NeverReadsThroughALinkOrFromAPipe) {
  testing_support::TempDir dir;
  testing_support::write_file(dir.path() / "target", "secret");
  std::filesystem::create_symlink(dir.path() / "target", dir.path() / "link");
  EXPECT_EQ(read_file(dir.path() / "link"), std::nullopt);
  // A pipe with no writer would block a plain open for reading.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(read_file(dir.path() / "fifo"), std::nullopt);
}

}  // namespace
