// Work beneath a folder held open: links that stay inside resolve, nothing
// resolves outside, only regular files are read, and whole-file writes
// replace a planted link instead of writing through it.
#include "platform/confined_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "platform/small_file.hpp"
#include "tests/support/temp_home.hpp"

namespace vt::platform {
namespace {

namespace fs = std::filesystem;

class Confined : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(in_ / "sub");
    fs::create_directories(out_);
    test::write_text(in_ / "sub" / "f.txt", "inside");
    test::write_text(out_ / "secret.txt", "OUTSIDE");
    fs::create_symlink("sub/f.txt", in_ / "rel-inside");
    fs::create_symlink(in_ / "sub" / "f.txt", in_ / "abs-inside");
    fs::create_symlink(out_ / "secret.txt", in_ / "abs-outside");
    fs::create_symlink("../out/secret.txt", in_ / "rel-outside");
    fs::create_directory_symlink(out_, in_ / "dir-outside");
    ASSERT_EQ(::mkfifo((in_ / "pipe").c_str(), 0600), 0);
  }
  ConfinedDir dir(LinkRule rule = LinkRule::Inside) {
    auto d = ConfinedDir::open_exact(in_.string(), rule);
    EXPECT_TRUE(d) << d.error().describe();
    return std::move(*d);
  }

  test::TempHome home_;
  fs::path root_ = fs::canonical(home_.path());
  fs::path in_ = root_ / "in";
  fs::path out_ = root_ / "out";
};

TEST_F(Confined, ReadsResolveOnlyBeneathTheFolder) {
  struct Case {
    const char* rel;
    int err;  // 0: reads "inside"
    LinkRule rule = LinkRule::Inside;
  } cases[] = {
      {"sub/f.txt", 0},
      {"sub/../sub/f.txt", 0},
      {"rel-inside", 0},
      {"abs-inside", 0},
      {"abs-outside", EXDEV},
      {"rel-outside", EXDEV},
      {"dir-outside/secret.txt", EXDEV},
      {"../out/secret.txt", EXDEV},
      {"pipe", EINVAL},
      {"sub", EISDIR},
      {"missing", ENOENT},
      {"sub/f.txt", 0, LinkRule::None},
      {"rel-inside", ELOOP, LinkRule::None},
  };
  for (const auto& c : cases) {
    auto got = dir(c.rule).read_file(c.rel, 1 << 20);
    if (c.err == 0) {
      ASSERT_TRUE(got) << c.rel << ": " << got.error().describe();
      EXPECT_EQ(*got, "inside") << c.rel;
    } else {
      ASSERT_FALSE(got) << c.rel << " read " << *got;
      EXPECT_EQ(got.error().err, c.err) << c.rel << ": " << got.error().describe();
    }
  }
  auto capped = dir().read_file("sub/f.txt", 5);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().err, EFBIG);
}

TEST_F(Confined, AFolderOpenedExactlyRefusesALinkOnItsWay) {
  EXPECT_EQ(ConfinedDir::open_exact((in_ / "dir-outside").string()).error().err, ELOOP);
  EXPECT_EQ(ConfinedDir::open_exact("relative/path").error().err, EINVAL);
  EXPECT_TRUE(ConfinedDir::open_exact((in_ / "sub").string()));
}

TEST_F(Confined, ReplacingAFileNeverWritesThroughALink) {
  auto d = dir();
  // A link planted at the name is replaced; its target stays as it was.
  ASSERT_TRUE(d.replace_file("abs-outside", "new"));
  EXPECT_EQ(test::read_text(out_ / "secret.txt"), "OUTSIDE");
  EXPECT_FALSE(fs::is_symlink(in_ / "abs-outside"));
  EXPECT_EQ(test::read_text(in_ / "abs-outside"), "new");
  // Nothing is created through a linked folder either.
  EXPECT_EQ(d.replace_file("dir-outside/planted.txt", "x").error().err, EXDEV);
  EXPECT_FALSE(fs::exists(out_ / "planted.txt"));
  // Special files and folders are refused at once.
  EXPECT_EQ(d.replace_file("pipe", "x").error().err, EINVAL);
  EXPECT_EQ(d.replace_file("sub", "x").error().err, EISDIR);
  // An existing file keeps its permission bits; no temporary file stays.
  fs::permissions(in_ / "sub" / "f.txt", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ASSERT_TRUE(d.replace_file("sub/f.txt", "v2"));
  EXPECT_EQ(fs::status(in_ / "sub" / "f.txt").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(in_ / "sub")) ++entries;
  EXPECT_EQ(entries, 1u);
}

// Opening for writing takes regular files only: a FIFO (here with a
// reader, so that an open without the check would succeed), a device and
// a folder are refused, a regular or missing file opened. (A FIFO without
// a reader, which would hold the open, is in the shell's tests.)
TEST_F(Confined, OpeningForWritingTakesRegularFilesOnly) {
  auto d = dir();
  WriteOpen create;
  create.create = true;
  WriteOpen append;
  append.append = true;
  UniqueFd reader(::open((in_ / "pipe").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader);
  struct Case {
    const char* rel;
    WriteOpen how;
    int err;  // 0: opened
  } cases[] = {
      {"pipe", create, EINVAL},      {"pipe", append, EINVAL}, {"sub", create, EISDIR},
      {"rel-inside", create, ELOOP}, {"sub/f.txt", append, 0}, {"new.txt", create, 0},
  };
  for (const auto& c : cases) {
    auto fd = d.open_for_write(c.rel, c.how);
    if (c.err == 0) {
      EXPECT_TRUE(fd) << c.rel << ": " << fd.error().describe();
    } else {
      ASSERT_FALSE(fd) << c.rel;
      EXPECT_EQ(fd.error().err, c.err) << c.rel << ": " << fd.error().describe();
    }
  }
  auto dev = ConfinedDir::open_exact("/dev", LinkRule::None);
  ASSERT_TRUE(dev);
  auto null = dev->open_for_write("null", create);
  ASSERT_FALSE(null);
  EXPECT_EQ(null.error().err, EINVAL);
}

TEST_F(Confined, RemovingATreeRemovesLinksAsLinks) {
  auto d = dir();
  fs::create_directories(in_ / "tree" / "deep");
  fs::create_directory_symlink(out_, in_ / "tree" / "deep" / "to-out");
  test::write_text(in_ / "tree" / "deep" / "x", "x");
  ASSERT_TRUE(d.remove_tree("tree"));
  EXPECT_FALSE(fs::exists(in_ / "tree"));
  EXPECT_EQ(test::read_text(out_ / "secret.txt"), "OUTSIDE");
  // A link at the name itself goes as a link.
  ASSERT_TRUE(d.remove_tree("dir-outside"));
  EXPECT_TRUE(fs::exists(out_ / "secret.txt"));
  EXPECT_EQ(d.remove_file("sub").error().err, EISDIR);
}

TEST(SmallFileReader, AFifoOrFolderFailsAtOnce) {
  test::TempHome home;
  const fs::path fifo = home.path() / "state.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto reading = std::async(std::launch::async, [&] { return read_small_file(fifo.string(), 1024); });
  ASSERT_EQ(reading.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "blocked on a FIFO";
  EXPECT_EQ(reading.get().error().err, EINVAL);
  EXPECT_EQ(read_small_file(home.path().string(), 1024).error().err, EISDIR);
}

}  // namespace
}  // namespace vt::platform
