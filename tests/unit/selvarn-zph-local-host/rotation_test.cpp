// Module store rotation: the state table row by row, pending names that
// could reach outside "_trash", the store key and backup name, and the
// failures that leave store and state as they were.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "grant_test_support.hpp"
#include "tests/support/temp_home.hpp"
#include "zph_local_host/deploy.hpp"

namespace vt::host {
namespace {

namespace fs = std::filesystem;
using vt::test::read_text;
using vt::test::write_text;

// The key of version 0.2.11 over the two manifests the fixture writes.
const std::string kKey = "0.2.11-067fe72eb670";
const std::string kBackup = "node_modules._bak_" + kKey;
const std::string kOldKey = "0.2.10-aaaaaaaaaaaa";

using Outcome = Result<std::optional<std::string>>;
Outcome said(const std::string& message) { return std::optional<std::string>(message); }
Outcome silent() { return std::optional<std::string>(); }

std::string state_text(const std::string& key, const std::optional<std::string>& pending = std::nullopt) {
  std::string s = "{\n  \"key\": \"" + key + "\"";
  if (pending) s += ",\n  \"pending_delete\": \"" + *pending + "\"";
  return s + "\n}";
}

class Rotation : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(profiles_);
    put("sdk/package.json", R"({"name":"sdk"})");
    put("aclrunner/package.json", R"({"name":"acl"})");
  }
  void put(const std::string& rel, const std::string& text) {
    fs::create_directories((profiles_ / rel).parent_path());
    write_text(profiles_ / rel, text);
  }
  // A folder with one file in it, so a move or a removal shows.
  static void folder_with(const fs::path& dir, const std::string& marker) {
    fs::create_directories(dir);
    write_text(dir / "marker", marker);
  }
  std::string state() { return read_text(profiles_ / ".vt-modules.json"); }

  test::TempTree tree_{"vt-rotation"};
  fs::path home_{fs::path(tree_.path()) / "engine"};
  fs::path profiles_{home_ / "profiles"};
  fs::path store_{profiles_ / "node_modules"};
  fs::path trash_{home_ / "_trash"};
};

enum class Store { Missing, Empty, Built };

struct Row {
  const char* situation;
  std::optional<std::string> state_before;
  Store store;
  std::vector<std::string> backups_before;  // folders in trash
  std::optional<std::string> message;
  std::optional<std::string> state_after;  // none: the file is unchanged
  bool store_moved;
  std::vector<std::string> backups_after;  // exactly these folders remain in trash
};

TEST_F(Rotation, StateTable) {
  const std::string first = "引擎物化目录版本记账（首次，无可轮换内容）";
  const Row rows[] = {
      {"no state, no store", std::nullopt, Store::Missing, {}, first, state_text(kKey), false, {}},
      {"no state, store present (old backups swept)",
       std::nullopt,
       Store::Built,
       {"node_modules._bak_older", "unrelated"},
       "引擎物化目录首次记账并轮换旧 store → " + kBackup,
       state_text(kKey, kBackup),
       true,
       {kBackup, "unrelated"}},
      {"other key, no store (pending forgotten, kept)",
       state_text(kOldKey, "node_modules._bak_prev"),
       Store::Missing,
       {"node_modules._bak_prev"},
       first,
       state_text(kKey),
       false,
       {"node_modules._bak_prev"}},
      {"other key, store present, pending removed first",
       state_text(kOldKey, "node_modules._bak_prev"),
       Store::Built,
       {"node_modules._bak_prev", "node_modules._bak_older"},
       "引擎物化目录按版本隔离：" + kOldKey + " → " + kBackup + "（待引擎重新物化）",
       state_text(kKey, kBackup),
       true,
       {kBackup, "node_modules._bak_older"}},
      {"other key, store present, no pending: all old backups and a leftover of the name go",
       state_text(kOldKey),
       Store::Built,
       {"node_modules._bak_older", kBackup},
       "引擎物化目录按版本隔离：" + kOldKey + " → " + kBackup + "（待引擎重新物化）",
       state_text(kKey, kBackup),
       true,
       {kBackup}},
      {"same key, no pending", state_text(kKey), Store::Built, {}, std::nullopt, std::nullopt, false, {}},
      {"same key, pending, store missing",
       state_text(kKey, kBackup),
       Store::Missing,
       {kBackup},
       std::nullopt,
       std::nullopt,
       false,
       {kBackup}},
      {"same key, pending, store empty",
       state_text(kKey, kBackup),
       Store::Empty,
       {kBackup},
       std::nullopt,
       std::nullopt,
       false,
       {kBackup}},
      {"same key, pending, store has content",
       state_text(kKey, kBackup),
       Store::Built,
       {kBackup},
       "引擎物化目录版本一致，已删除上一代备份 " + kBackup + "（新一代已物化就绪）",
       state_text(kKey),
       false,
       {}},
      {"state not JSON counts as none",
       std::string("not json"),
       Store::Built,
       {},
       "引擎物化目录首次记账并轮换旧 store → " + kBackup,
       state_text(kKey, kBackup),
       true,
       {kBackup}},
      {"mistyped pending counts as no state",
       std::string(R"({"key":")" + kKey + R"(","pending_delete":5})"),
       Store::Built,
       {},
       "引擎物化目录首次记账并轮换旧 store → " + kBackup,
       state_text(kKey, kBackup),
       true,
       {kBackup}},
      {"null pending is no pending",
       std::string(R"({"pending_delete":null,"key":")" + kKey + R"(","x":1})"),
       Store::Built,
       {},
       std::nullopt,
       std::nullopt,
       false,
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.situation);
    fs::remove_all(home_ / "_trash");
    fs::remove_all(store_);
    fs::remove(profiles_ / ".vt-modules.json");
    if (row.state_before) write_text(profiles_ / ".vt-modules.json", *row.state_before);
    if (row.store == Store::Empty) fs::create_directories(store_);
    if (row.store == Store::Built) folder_with(store_, "store");
    fs::create_directories(trash_);
    for (const auto& b : row.backups_before) folder_with(trash_ / b, "backup");
    write_text(trash_ / "node_modules._bak_file", "a plain file of a backup's name stays");

    auto got = rotate_module_store(profiles_, "0.2.11");
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, row.message);
    EXPECT_EQ(state(), row.state_after ? *row.state_after : *row.state_before);
    if (row.store_moved) {
      EXPECT_FALSE(fs::exists(store_));
      EXPECT_EQ(read_text(trash_ / kBackup / "marker"), "store");
    } else {
      EXPECT_EQ(fs::exists(store_), row.store != Store::Missing);
    }
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(trash_)) {
      if (e.is_directory()) left.push_back(e.path().filename().string());
    }
    std::sort(left.begin(), left.end());
    auto want = row.backups_after;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(left, want);
    EXPECT_TRUE(fs::is_regular_file(trash_ / "node_modules._bak_file"));
  }
}

TEST_F(Rotation, BackupSurvivesUntilTheNewStoreHasContent) {
  ASSERT_EQ(rotate_module_store(profiles_, "0.2.11"), said("引擎物化目录版本记账（首次，无可轮换内容）"));
  folder_with(store_, "built by 0.2.11");
  EXPECT_EQ(rotate_module_store(profiles_, "0.2.11"), silent());

  // Only the bytes of one manifest change: the key moves as for a new version.
  put("aclrunner/package.json", R"({"name":"acl","v":2})");
  const std::string key2 = "0.2.11-3b77d2f38d14";
  const std::string backup2 = "node_modules._bak_" + key2;
  EXPECT_EQ(rotate_module_store(profiles_, "0.2.11"),
            said("引擎物化目录按版本隔离：" + kKey + " → " + backup2 + "（待引擎重新物化）"));
  EXPECT_EQ(rotate_module_store(profiles_, "0.2.11"), silent());  // nothing built yet
  EXPECT_TRUE(fs::exists(trash_ / backup2 / "marker"));

  folder_with(store_, "built by the new manifests");
  EXPECT_EQ(rotate_module_store(profiles_, "0.2.11"),
            said("引擎物化目录版本一致，已删除上一代备份 " + backup2 + "（新一代已物化就绪）"));
  EXPECT_FALSE(fs::exists(trash_ / backup2));
  EXPECT_EQ(state(), state_text(key2));
}

TEST_F(Rotation, PendingNamesThatAreNotOnePlainNameDeleteNothing) {
  const fs::path outside = fs::path(tree_.path()) / "outside";
  for (const std::string& pending : std::vector<std::string>{"../outside", std::string(tree_.path()) + "/outside",
                                                             "sub/x", "sub\\x", ".", "..", "", "c:x", "x\ty"}) {
    SCOPED_TRACE(pending);
    folder_with(outside, "keep");
    folder_with(trash_ / "sub" / "x", "keep");
    folder_with(store_, "store");
    nlohmann::json st{{"key", kKey}, {"pending_delete", pending}};
    write_text(profiles_ / ".vt-modules.json", st.dump());
    // Same key: the name counts as no pending backup, so nothing happens.
    EXPECT_EQ(rotate_module_store(profiles_, "0.2.11"), silent());
    EXPECT_FALSE(parse_modules_state(st.dump())->pending_delete.has_value());

    // Other key: the store moves aside, and only old backups are swept.
    st["key"] = kOldKey;
    write_text(profiles_ / ".vt-modules.json", st.dump());
    ASSERT_TRUE(rotate_module_store(profiles_, "0.2.11").has_value());
    EXPECT_EQ(read_text(outside / "marker"), "keep");
    EXPECT_EQ(read_text(trash_ / "sub" / "x" / "marker"), "keep");
    EXPECT_TRUE(fs::exists(profiles_ / "sdk/package.json"));
    EXPECT_EQ(state(), state_text(kKey, kBackup));
    fs::remove_all(trash_ / kBackup);
  }
}

TEST_F(Rotation, ALinkAtTrashIsMovedAsideAndNeverEntered) {
  // A user folder outside the engine home, holding what a pending backup
  // of that name would be.
  const fs::path user = fs::path(tree_.path()) / "user";
  folder_with(user / kBackup, "precious");
  folder_with(user / "node_modules._bak_older", "precious too");
  fs::create_directory_symlink(user, trash_);
  write_text(profiles_ / ".vt-modules.json", state_text(kKey, kBackup));
  folder_with(store_, "new store");
  // Nothing was deleted, and the answer says so.
  EXPECT_EQ(rotate_module_store(profiles_, "0.2.11"), said("引擎物化目录版本一致，上一代备份 " + kBackup +
                                                           " 未删除：_trash 是链接，已移到 _trash.aside-1，"
                                                           "链接指向处未动"));
  EXPECT_EQ(read_text(user / kBackup / "marker"), "precious");
  EXPECT_TRUE(fs::is_symlink(home_ / "_trash.aside-1"));
  EXPECT_EQ(state(), state_text(kKey));

  // Moving a store aside with the link back in place sweeps nothing outside.
  fs::remove_all(trash_);
  for (const auto& e : fs::directory_iterator(home_)) {
    if (e.path().filename().string().starts_with("_trash.aside")) fs::remove(e.path());
  }
  fs::create_directory_symlink(user, trash_);
  write_text(profiles_ / ".vt-modules.json", state_text(kOldKey));
  EXPECT_TRUE(rotate_module_store(profiles_, "0.2.11").has_value());
  EXPECT_EQ(read_text(user / "node_modules._bak_older" / "marker"), "precious too");
  EXPECT_EQ(read_text(user / kBackup / "marker"), "precious");
  EXPECT_FALSE(fs::is_symlink(trash_));
  EXPECT_EQ(read_text(trash_ / kBackup / "marker"), "new store");
}

// A backup that could not be deleted is not reported gone: it stays pending
// and the next start deletes it.
TEST_F(Rotation, ABackupThatCannotBeDeletedIsNotReportedGone) {
  folder_with(store_, "new store");
  write_text(profiles_ / ".vt-modules.json", state_text(kKey, kBackup));
  fs::create_directories(home_);
  write_text(trash_, "a file where trash belongs");
  const Outcome r = rotate_module_store(profiles_, "0.2.11");
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_TRUE(r->value().starts_with("引擎物化目录版本一致，上一代备份 " + kBackup + " 未能删除（下次启动再试）: "))
      << r->value();
  EXPECT_EQ(state(), state_text(kKey, kBackup));

  fs::remove(trash_);
  folder_with(trash_ / kBackup, "old store");
  EXPECT_EQ(rotate_module_store(profiles_, "0.2.11"),
            said("引擎物化目录版本一致，已删除上一代备份 " + kBackup + "（新一代已物化就绪）"));
  EXPECT_FALSE(fs::exists(trash_ / kBackup));
  EXPECT_EQ(state(), state_text(kKey));
}

TEST_F(Rotation, Failures) {
  EXPECT_EQ(rotate_module_store("/", "1"), fail("profiles 目录没有父目录"));
  EXPECT_EQ(rotate_module_store("", "1"), fail("profiles 目录没有父目录"));

  // "_trash" cannot be made: store and state stay.
  folder_with(store_, "store");
  write_text(trash_, "a file where trash belongs");
  auto r = rotate_module_store(profiles_, "0.2.11");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("创建 _trash 失败: ")) << r.error();
  EXPECT_TRUE(fs::exists(store_ / "marker"));
  EXPECT_FALSE(fs::exists(profiles_ / ".vt-modules.json"));
  fs::remove(trash_);

  // The store cannot be renamed (the backup name is too long for the file
  // system): store and state stay, and the next start tries again.
  const std::string version(300, 'v');
  write_text(profiles_ / ".vt-modules.json", state_text(kOldKey));
  r = rotate_module_store(profiles_, version);
  ASSERT_FALSE(r.has_value());
  const std::string backup = module_backup_name(module_store_key(profiles_, version));
  EXPECT_EQ(r.error(),
            "轮换引擎物化目录失败（node_modules → _trash/" + backup + "）: File name too long (os error 36)");
  EXPECT_TRUE(fs::exists(store_ / "marker"));
  EXPECT_EQ(state(), state_text(kOldKey));

  // The state cannot be written after the move: the store is in trash
  // already and the error says so.
  fs::remove(profiles_ / ".vt-modules.json");
  fs::create_directories(profiles_ / ".vt-modules.json" / "x");
  r = rotate_module_store(profiles_, "0.2.11");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("写引擎物化记账失败: ")) << r.error();
  EXPECT_EQ(read_text(trash_ / kBackup / "marker"), "store");
}

TEST_F(Rotation, StoreKeyCoversTheManifestsThatCanBeRead) {
  EXPECT_EQ(module_store_key(profiles_, "0.2.11"), kKey);
  fs::remove(profiles_ / "aclrunner/package.json");
  EXPECT_EQ(module_store_key(profiles_, "0.2.11"), "0.2.11-5bd2ab115382");  // sdk's bytes and "\n" only
  fs::create_directories(profiles_ / "aclrunner/package.json");             // a folder reads as nothing
  EXPECT_EQ(module_store_key(profiles_, "0.2.11"), "0.2.11-5bd2ab115382");
  fs::remove(profiles_ / "aclrunner/package.json");
  put("aclrunner/package.json", R"({"name":"acl"})");
  fs::remove(profiles_ / "sdk/package.json");
  EXPECT_EQ(module_store_key(profiles_, "0.2.11"), "0.2.11-9eb3104e2fa0");
  fs::remove(profiles_ / "aclrunner/package.json");
  EXPECT_EQ(module_store_key(profiles_, "x"), "x-e3b0c44298fc");
}

TEST(RotationParts, BackupNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"0.2.11-067fe72eb670", "node_modules._bak_0.2.11-067fe72eb670"},
      {"1.0 beta/x\\y:z-abc", "node_modules._bak_1.0_beta_x_y_z-abc"},
      {"版本2-abc", "node_modules._bak___2-abc"},  // one "_" per character
      {"..-abc", "node_modules._bak_..-abc"},
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(module_backup_name(key), want) << key;
}

TEST(RotationParts, PlainNamesAndDirEntries) {
  const std::pair<std::string, bool> names[] = {
      {"node_modules._bak_1", true},
      {"a.b", true},
      {"...", true},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"a\\b", false},
      {"a:b", false},
      {std::string("a\0b", 3), false},
      {"a\nb", false},
  };
  for (const auto& [name, plain] : names) EXPECT_EQ(is_plain_name(name), plain) << name;

  test::TempTree tree("vt-entries");
  const fs::path root = tree.path();
  fs::create_directories(root / "empty");
  fs::create_directories(root / "full");
  write_text(root / "full/.hidden", "");
  write_text(root / "file", "");
  EXPECT_FALSE(dir_has_entries(root / "missing"));
  EXPECT_FALSE(dir_has_entries(root / "empty"));
  EXPECT_FALSE(dir_has_entries(root / "file"));
  EXPECT_TRUE(dir_has_entries(root / "full"));
}

}  // namespace
}  // namespace vt::host
