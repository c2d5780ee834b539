// The small-file reader: whole files up to a cap, and nothing past it.
#include "platform/small_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/fd.hpp"

namespace vt::platform {
namespace {

namespace fs = std::filesystem;

class SmallFile : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir_); }
  void TearDown() override { fs::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& bytes) {
    auto path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  fs::path dir_ = fs::temp_directory_path() / ("vt-small-file-" + std::to_string(::getpid()));
};

TEST_F(SmallFile, ReadsUpToTheCapAndRefusesOneBytePast) {
  struct Case {
    std::string bytes;
    std::size_t cap;
    std::optional<std::string> want;  // nullopt: EFBIG
  };
  const std::string big(10000, 'x');  // more than one read's worth
  const Case cases[] = {
      {"", 0, ""},
      {"a", 0, std::nullopt},
      {"abc", 3, "abc"},
      {"abcd", 3, std::nullopt},
      {big, big.size(), big},
      {big, big.size() - 1, std::nullopt},
      {std::string("a\0b", 3), 3, std::string("a\0b", 3)},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.bytes.size()) + " bytes, cap " + std::to_string(c.cap));
    auto got = read_small_file(write("f" + std::to_string(n++), c.bytes), c.cap);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().describe();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().err, EFBIG);
    }
  }
}

TEST_F(SmallFile, FilesThatReportNoSizeAreJudgedByWhatTheyYield) {
  // /proc reports a size of 0 for what holds hundreds of bytes.
  auto stat = read_small_file("/proc/self/stat", 4096);
  ASSERT_TRUE(stat.has_value());
  EXPECT_EQ(stat->substr(0, std::to_string(::getpid()).size() + 1), std::to_string(::getpid()) + " ");
  auto capped = read_small_file("/proc/self/stat", 8);
  ASSERT_FALSE(capped.has_value());
  EXPECT_EQ(capped.error().err, EFBIG);
}

TEST_F(SmallFile, FailuresNameTheStepAndThePath) {
  const std::string missing = (dir_ / "missing").string();
  auto r = read_small_file(missing, 100);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().op, "open");
  EXPECT_EQ(r.error().err, ENOENT);
  EXPECT_EQ(r.error().path, missing);
  auto folder = read_small_file(dir_.string(), 100);
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().err, EISDIR);
}

TEST(UniqueFdTest, ClosesWhatItHoldsOnResetMoveAndDestruction) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto is_open = [](int fd) { return ::fcntl(fd, F_GETFD) != -1; };
  {
    UniqueFd a(fds[0]);
    UniqueFd b(fds[1]);
    UniqueFd c = std::move(a);
    EXPECT_FALSE(a);
    EXPECT_EQ(c.get(), fds[0]);
    c = std::move(b);  // closes the read end it held
    EXPECT_FALSE(is_open(fds[0]));
    EXPECT_TRUE(is_open(fds[1]));
  }
  EXPECT_FALSE(is_open(fds[1]));
}

}  // namespace
}  // namespace vt::platform
