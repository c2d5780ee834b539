// The Trash: items and their records in the home trash of a throwaway
// profile, free names on a clash, folders moved whole, a failed move that
// leaves no record; which trash folder a device gets; which storage is
// refused.
#include "platform/trash.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "platform/linux/trash_site.hpp"
#include "platform/portable/trash_info.hpp"
#include "tests/support/temp_home.hpp"

namespace vt::platform {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::write_text;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class HomeTrash : public ::testing::Test {
 protected:
  // The profile's folders are set before anything reads them.
  test::TempHome home_;
  fs::path root_ = fs::canonical(home_.path());
  fs::path trash_ = root_ / ".local" / "share" / "Trash";

  std::string record_of(const std::string& name) { return read_text(trash_ / "info" / (name + ".trashinfo")); }

  void expect_record(const std::string& name, const fs::path& original) {
    static const std::regex shape(
        "\\[Trash Info\\]\nPath=([^\n]*)\nDeletionDate=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\n");
    std::smatch m;
    const std::string text = record_of(name);
    ASSERT_TRUE(std::regex_match(text, m, shape)) << text;
    EXPECT_EQ(m[1].str(), original.string()) << "plain names are written as they are";
  }
};

TEST_F(HomeTrash, AFileMovesWithARecordAndTheFoldersAreOwnerOnly) {
  const fs::path item = root_ / "work" / "notes.txt";
  write_text(item, "keep me");
  auto moved = move_to_trash(item.string());
  ASSERT_TRUE(moved) << static_cast<int>(moved.error().kind) << " " << moved.error().err;
  EXPECT_EQ(moved->trash_dir, trash_.string());
  EXPECT_EQ(moved->name, "notes.txt");
  EXPECT_FALSE(fs::exists(item));
  EXPECT_EQ(read_text(trash_ / "files" / "notes.txt"), "keep me");
  expect_record("notes.txt", item);
  for (const fs::path& dir : {trash_, trash_ / "files", trash_ / "info"}) EXPECT_EQ(mode_of(dir), 0700u) << dir;
  EXPECT_EQ(mode_of(trash_ / "info" / "notes.txt.trashinfo"), 0600u);
}

TEST_F(HomeTrash, ANameTakenInFilesOrInfoIsNeverReused) {
  // Three items of one name, then one whose name is held by an item that
  // lost its record: nothing already in the trash is replaced.
  std::vector<fs::path> items;
  for (const char* dir : {"a", "b", "c"}) {
    items.push_back(root_ / dir / "same.txt");
    write_text(items.back(), dir);
  }
  write_text(trash_ / "files" / "orphan.txt", "left behind");
  items.push_back(root_ / "d" / "orphan.txt");
  write_text(items.back(), "d");

  const std::vector<std::string> want = {"same.txt", "same.txt.2", "same.txt.3", "orphan.txt.2"};
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto moved = move_to_trash(items[i].string());
    ASSERT_TRUE(moved) << i;
    EXPECT_EQ(moved->name, want[i]);
    expect_record(want[i], items[i]);
    EXPECT_EQ(read_text(trash_ / "files" / want[i]), items[i].parent_path().filename().string());
  }
  EXPECT_EQ(read_text(trash_ / "files" / "orphan.txt"), "left behind");
  EXPECT_EQ(names_in(trash_ / "info"), (std::vector<std::string>{"orphan.txt.2.trashinfo", "same.txt.2.trashinfo",
                                                                 "same.txt.3.trashinfo", "same.txt.trashinfo"}));
}

TEST_F(HomeTrash, AFolderMovesWholeWithItsLinks) {
  const fs::path dir = root_ / "project";
  write_text(dir / "src" / "main.c", "int main;");
  write_text(dir / "README", "r");
  fs::create_symlink("src/main.c", dir / "link");
  auto moved = move_to_trash(dir.string());
  ASSERT_TRUE(moved);
  const fs::path in = trash_ / "files" / "project";
  EXPECT_EQ(read_text(in / "src" / "main.c"), "int main;");
  EXPECT_EQ(read_text(in / "README"), "r");
  EXPECT_EQ(fs::read_symlink(in / "link"), "src/main.c");
  EXPECT_FALSE(fs::exists(dir));
  expect_record("project", dir);
}

TEST_F(HomeTrash, AFailedMoveTakesItsRecordBackAndLeavesTheItem) {
  // The trash inside the folder being moved: the rename cannot put a
  // folder into itself.
  const fs::path dir = root_ / "holds-the-trash";
  write_text(dir / "a.txt", "a");
  test::ScopedEnv data("XDG_DATA_HOME", (dir / "data").string());
  auto moved = move_to_trash(dir.string());
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().kind, TrashRefusal::Failed);
  EXPECT_EQ(moved.error().err, EINVAL);
  EXPECT_EQ(read_text(dir / "a.txt"), "a");
  EXPECT_TRUE(fs::is_directory(dir / "data" / "Trash" / "info"));
  EXPECT_TRUE(names_in(dir / "data" / "Trash" / "info").empty());
}

// A mount namespace of the child's own (a user namespace too when the test
// is not root), so the bind mount is seen by the child alone; false when
// the system allows neither.
bool own_mount_namespace() {
  if (::unshare(CLONE_NEWNS) != 0) {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    write_text("/proc/self/setgroups", "deny");
    write_text("/proc/self/uid_map", fmt::format("{0} {0} 1", uid));
    write_text("/proc/self/gid_map", fmt::format("{0} {0} 1", gid));
  }
  return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// An item under a bind mount of the home's own file system: same device as
// the home trash, yet the system will not rename across the two mounts. The
// refusal names that reason and the item stays.
TEST_F(HomeTrash, AnItemOnABindMountOfTheHomesFileSystemIsRefusedAsAnotherVolume) {
  const fs::path src = root_ / "src", bound = root_ / "bound";
  write_text(src / "a.txt", "a");
  fs::create_directories(bound);
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(report[0]);
    if (!own_mount_namespace() || ::mount(src.c_str(), bound.c_str(), nullptr, MS_BIND, nullptr) != 0) ::_exit(77);
    auto moved = move_to_trash((bound / "a.txt").string());
    const std::string said =
        moved ? "moved" : fmt::format("{} {}", static_cast<int>(moved.error().kind), moved.error().err);
    ::_exit(::write(report[1], said.data(), said.size()) == static_cast<ssize_t>(said.size()) ? 0 : 1);
  }
  ::close(report[1]);
  std::string said(64, '\0');
  const ssize_t n = ::read(report[0], said.data(), said.size());
  ::close(report[0]);
  said.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace on this system";
  EXPECT_EQ(said, fmt::format("{} {}", static_cast<int>(TrashRefusal::OtherVolume), EXDEV));
  EXPECT_EQ(read_text(src / "a.txt"), "a");
  EXPECT_TRUE(names_in(trash_ / "info").empty());
}

TEST_F(HomeTrash, ARelativePathIsRefusedUntouched) {
  write_text(root_ / "rel.txt", "x");
  for (const char* text : {"", "rel.txt", "./rel.txt"}) {
    auto moved = move_to_trash(text);
    ASSERT_FALSE(moved) << text;
    EXPECT_EQ(moved.error().kind, TrashRefusal::NotAbsolute) << text;
  }
  EXPECT_TRUE(fs::exists(root_ / "rel.txt"));
  EXPECT_FALSE(fs::exists(trash_));
}

TEST(TrashInfo, PathIsPercentEncodedAsAUriPath) {
  struct Case {
    std::string path;
    std::string encoded;
  } cases[] = {
      {"/home/u/a-b_c.d~e", "/home/u/a-b_c.d~e"},
      {"/a b/100%.txt", "/a%20b/100%25.txt"},
      {"/ü/€", "/%C3%BC/%E2%82%AC"},
      {"/x\n[Trash Info]", "/x%0A%5BTrash%20Info%5D"},
      {std::string("/bad\xff", 5), "/bad%FF"},
      {"/q?#&=+", "/q%3F%23%26%3D%2B"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trash_info_text(c.path, "2024-01-02T03:04:05"),
              "[Trash Info]\nPath=" + c.encoded + "\nDeletionDate=2024-01-02T03:04:05\n")
        << c.path;
  }
}

// ----- which trash folder ---------------------------------------------------

class TrashPick : public ::testing::Test {
 public:
  test::TempHome home_;
  fs::path top_ = fs::canonical(home_.path()) / "mnt";
  std::uint32_t uid_ = static_cast<std::uint32_t>(::geteuid());

  void SetUp() override { fs::create_directories(top_); }

  TrashSite other_device() const {
    TrashSite s;
    s.item_device = 7;
    s.home_device = 8;
    s.home_trash = (fs::canonical(home_.path()) / "home-trash").string();
    s.topdir = top_.string();
    s.uid = uid_;
    return s;
  }
  fs::path own() const { return top_ / (".Trash-" + std::to_string(uid_)); }
  fs::path shared_own() const { return top_ / ".Trash" / std::to_string(uid_); }
  void make_sticky_shared() const {
    fs::create_directories(top_ / ".Trash");
    ASSERT_EQ(::chmod((top_ / ".Trash").c_str(), 01777), 0);
  }
};

TEST_F(TrashPick, TheSameDeviceGetsTheHomeTrashCreatedOwnerOnly) {
  TrashSite s = other_device();
  s.home_device = s.item_device;
  s.home_trash = (fs::canonical(home_.path()) / "new" / "data" / "Trash").string();
  auto dir = pick_trash_dir(s);
  ASSERT_TRUE(dir) << dir.error().describe();
  EXPECT_EQ(*dir, s.home_trash);
  EXPECT_EQ(mode_of(s.home_trash), 0700u);
  EXPECT_EQ(mode_of(fs::path(s.home_trash).parent_path()), 0700u);
  EXPECT_TRUE(names_in(top_).empty());
}

TEST_F(TrashPick, AnotherDeviceGetsTheTrashAtTheTopOfItsMount) {
  struct Case {
    const char* name;
    std::function<void(const TrashPick&)> prepare;
    std::function<fs::path(const TrashPick&)> want;
  } cases[] = {
      {"no shared trash", [](const TrashPick&) {}, [](const TrashPick& t) { return t.own(); }},
      {"sticky shared trash", [](const TrashPick& t) { t.make_sticky_shared(); },
       [](const TrashPick& t) { return t.shared_own(); }},
      {"shared trash without the sticky bit",
       [](const TrashPick& t) {
         fs::create_directories(t.top_ / ".Trash");
         ::chmod((t.top_ / ".Trash").c_str(), 0777);
       },
       [](const TrashPick& t) { return t.own(); }},
      {"shared trash as a link to a sticky folder",
       [](const TrashPick& t) {
         fs::create_directories(t.top_ / "elsewhere");
         ::chmod((t.top_ / "elsewhere").c_str(), 01777);
         fs::create_directory_symlink(t.top_ / "elsewhere", t.top_ / ".Trash");
       },
       [](const TrashPick& t) { return t.own(); }},
      {"shared trash whose user folder is a file",
       [](const TrashPick& t) {
         t.make_sticky_shared();
         write_text(t.shared_own(), "not a folder");
       },
       [](const TrashPick& t) { return t.own(); }},
      {"own trash already there",
       [](const TrashPick& t) {
         fs::create_directories(t.own());
         write_text(t.own() / "files" / "kept", "k");
       },
       [](const TrashPick& t) { return t.own(); }},
  };
  for (const auto& c : cases) {
    fs::remove_all(top_);
    fs::create_directories(top_);
    c.prepare(*this);
    auto dir = pick_trash_dir(other_device());
    ASSERT_TRUE(dir) << c.name << ": " << dir.error().describe();
    EXPECT_EQ(*dir, c.want(*this).string()) << c.name;
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(*dir))) << c.name;
  }
  EXPECT_EQ(read_text(own() / "files" / "kept"), "k");
}

TEST_F(TrashPick, AnOwnTrashThatIsNotAFolderOfOursIsRefused) {
  struct Case {
    const char* name;
    std::function<void(const TrashPick&)> prepare;
    std::uint32_t uid;
    int err;
  } cases[] = {
      {"a file", [](const TrashPick& t) { write_text(t.own(), "x"); }, uid_, ENOTDIR},
      {"a link to a folder",
       [](const TrashPick& t) {
         fs::create_directories(t.top_ / "target");
         fs::create_directory_symlink(t.top_ / "target", t.own());
       },
       uid_, ENOTDIR},
      // The folder is the test's; the site names another user.
      {"another user's folder",
       [](const TrashPick& t) { fs::create_directories(t.top_ / (".Trash-" + std::to_string(t.uid_ + 4242))); },
       uid_ + 4242, EPERM},
  };
  for (const auto& c : cases) {
    fs::remove_all(top_);
    fs::create_directories(top_);
    c.prepare(*this);
    TrashSite s = other_device();
    s.uid = c.uid;
    auto dir = pick_trash_dir(s);
    ASSERT_FALSE(dir) << c.name << " gave " << *dir;
    EXPECT_EQ(dir.error().err, c.err) << c.name;
  }
  EXPECT_FALSE(fs::is_directory(fs::symlink_status(top_ / "target" / "files")));
}

TEST(TrashVolume, FileSystemTypesThatAreRefused) {
  struct Case {
    std::uint64_t type;
    VolumeKind kind;
  } cases[] = {
      {NFS_SUPER_MAGIC, VolumeKind::Network},     {SMB_SUPER_MAGIC, VolumeKind::Network},
      {0xFE534D42, VolumeKind::Network},          {0xFF534D42, VolumeKind::Network},
      {V9FS_MAGIC, VolumeKind::Network},          {AFS_SUPER_MAGIC, VolumeKind::Network},
      {CEPH_SUPER_MAGIC, VolumeKind::Network},    {FUSE_SUPER_MAGIC, VolumeKind::Remote},
      {EXT4_SUPER_MAGIC, VolumeKind::Local},      {BTRFS_SUPER_MAGIC, VolumeKind::Local},
      {TMPFS_MAGIC, VolumeKind::Memory},          {RAMFS_MAGIC, VolumeKind::Memory},
      {OVERLAYFS_SUPER_MAGIC, VolumeKind::Local}, {0x58465342 /* xfs */, VolumeKind::Local},
  };
  for (const auto& c : cases) EXPECT_EQ(volume_kind_of_fs_type(c.type), c.kind) << std::hex << c.type;
}

TEST(TrashVolume, RemovableDevicesAreReadFromTheDiskOrTheDiskAboveAPartition) {
  test::TempHome home;
  const fs::path sys = fs::canonical(home.path()) / "sys";
  // A removable disk with one partition, a fixed disk with one.
  write_text(sys / "devices" / "usb" / "sdb" / "removable", "1\n");
  write_text(sys / "devices" / "usb" / "sdb" / "sdb1" / "partition", "1\n");
  write_text(sys / "devices" / "pci" / "sda" / "removable", "0\n");
  write_text(sys / "devices" / "pci" / "sda" / "sda1" / "partition", "1\n");
  fs::create_directories(sys / "dev" / "block");
  fs::create_directory_symlink("../../devices/usb/sdb", sys / "dev" / "block" / "8:16");
  fs::create_directory_symlink("../../devices/usb/sdb/sdb1", sys / "dev" / "block" / "8:17");
  fs::create_directory_symlink("../../devices/pci/sda", sys / "dev" / "block" / "8:0");
  fs::create_directory_symlink("../../devices/pci/sda/sda1", sys / "dev" / "block" / "8:1");
  struct Case {
    std::uint32_t major, minor;
    bool removable;
  } cases[] = {{8, 16, true}, {8, 17, true}, {8, 0, false}, {8, 1, false}, {0, 42, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(block_device_removable(c.major, c.minor, sys.string()), c.removable) << c.major << ":" << c.minor;
  }
}

TEST(TrashVolume, TheTopOfAMountIsWhereTheDeviceChanges) {
  auto proc = mount_top_of("/proc/self/status");
  ASSERT_TRUE(proc);
  EXPECT_EQ(*proc, "/proc");
  auto root = mount_top_of("/");
  ASSERT_TRUE(root);
  EXPECT_EQ(*root, "/");
  EXPECT_FALSE(mount_top_of("/no/such/thing"));
}

}  // namespace
}  // namespace vt::platform
