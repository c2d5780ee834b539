#include "platform/atomic_file.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "tests/support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using vt::platform::CreateOutcome;
using vt::test::mode_of;
using vt::test::read_text;
using vt::test::TempDir;

std::size_t entries(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(AtomicFile, ReplacesContentWithOwnerOnlyModeAndLeavesNoTemporary) {
  TempDir d{"vt-atomic-"};
  fs::path f = d.path() / "state.json";
  ASSERT_TRUE(vt::platform::write_file_atomic(f, "first"));
  ::chmod(f.c_str(), 0644);
  ASSERT_TRUE(vt::platform::write_file_atomic(f, "second, longer"));
  EXPECT_EQ(read_text(f), "second, longer");
  EXPECT_EQ(mode_of(f), 0600u);
  EXPECT_EQ(entries(d.path()), 1u);
}

TEST(AtomicFile, FailureBeforeRenameKeepsOldFileAndRemovesTemporary) {
  TempDir d{"vt-atomic-"};
  fs::path f = d.path() / "state.json";
  ASSERT_TRUE(vt::platform::write_file_atomic(f, "old content"));
  vt::platform::AtomicWriteOptions opts;
  opts.before_rename = [] { return vt::SysResult<void>(std::unexpected(vt::SysError{"injected", EIO, ""})); };
  auto r = vt::platform::write_file_atomic_with(f, "new content", opts);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().err, EIO);
  EXPECT_EQ(read_text(f), "old content");
  EXPECT_EQ(entries(d.path()), 1u);
}

TEST(AtomicFile, ProcessKilledBetweenWriteAndRenameLeavesOldFileWhole) {
  TempDir d{"vt-atomic-"};
  fs::path f = d.path() / "state.json";
  ASSERT_TRUE(vt::platform::write_file_atomic(f, "old content"));
  const std::string big(8 << 20, 'n');
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    vt::platform::AtomicWriteOptions opts;
    opts.before_rename = []() -> vt::SysResult<void> {
      ::raise(SIGKILL);
      return {};
    };
    (void)vt::platform::write_file_atomic_with(f, big, opts);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(read_text(f), "old content");
  // The stray temporary stays behind but never disturbs the next write.
  ASSERT_TRUE(vt::platform::write_file_atomic(f, "after crash"));
  EXPECT_EQ(read_text(f), "after crash");
}

TEST(AtomicFile, WriteIntoMissingFolderFailsNamingTheStep) {
  TempDir d{"vt-atomic-"};
  auto r = vt::platform::write_file_atomic(d.path() / "absent" / "state.json", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().err, ENOENT);
  EXPECT_EQ(r.error().op, "create temporary file");
}

TEST(AtomicFile, RacingFirstCreatorsEndWithExactlyOneWholeFile) {
  TempDir d{"vt-atomic-"};
  fs::path f = d.path() / "key";
  constexpr int kRacers = 8;
  std::vector<pid_t> pids;
  for (int i = 0; i < kRacers; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Each racer's bytes are its own, so the winner can be told apart.
      auto r = vt::platform::create_file_atomic_once(f, std::string(4096, static_cast<char>('a' + i)));
      if (!r) ::_exit(2);
      ::_exit(*r == CreateOutcome::Created ? 0 : 1);
    }
    pids.push_back(pid);
  }
  int winners = 0;
  int winner = -1;
  for (int i = 0; i < kRacers; ++i) {
    int status = 0;
    ASSERT_EQ(::waitpid(pids[static_cast<std::size_t>(i)], &status, 0), pids[static_cast<std::size_t>(i)]);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 2);
    if (WEXITSTATUS(status) == 0) {
      ++winners;
      winner = i;
    }
  }
  ASSERT_EQ(winners, 1);
  EXPECT_EQ(read_text(f), std::string(4096, static_cast<char>('a' + winner)));
  EXPECT_EQ(mode_of(f), 0600u);
  EXPECT_EQ(entries(d.path()), 1u);

  auto again = vt::platform::create_file_atomic_once(f, "late");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, CreateOutcome::AlreadyExisted);
  EXPECT_EQ(read_text(f), std::string(4096, static_cast<char>('a' + winner)));
}

TEST(AtomicFile, CreateDirsGivesNewFoldersTheModeAndLeavesExistingOnes) {
  TempDir d{"vt-atomic-"};
  ::chmod(d.path().c_str(), 0755);
  ASSERT_TRUE(vt::platform::create_dirs(d.path() / "a" / "b"));
  EXPECT_EQ(mode_of(d.path()), 0755u);
  EXPECT_EQ(mode_of(d.path() / "a"), 0700u);
  EXPECT_EQ(mode_of(d.path() / "a" / "b"), 0700u);
  EXPECT_TRUE(vt::platform::create_dirs(d.path() / "a" / "b"));

  std::ofstream(d.path() / "file") << "x";
  auto r = vt::platform::create_dirs(d.path() / "file" / "sub");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().err, ENOTDIR);
  EXPECT_EQ(r.error().path, (d.path() / "file").string());
}

}  // namespace
