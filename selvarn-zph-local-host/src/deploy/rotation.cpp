// Module store rotation: the engine's "node_modules" is kept per store key;
// a store built for another key is moved into "_trash" so the engine builds
// a fresh one, and deleted once the new one has content.
#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <optional>

#include "deploy_io.hpp"
#include "platform/atomic_file.hpp"
#include "platform/confined_dir.hpp"
#include "platform/path_text.hpp"
#include "runtime/json.hpp"
#include "runtime/text.hpp"
#include "zph_local_host/deploy.hpp"

namespace vt::host {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStore = "node_modules";
constexpr std::string_view kTrash = "_trash";
constexpr std::string_view kStateFile = ".vt-modules.json";
constexpr std::string_view kBackupPrefix = "node_modules._bak_";

// The first six bytes of the digest as twelve lower-case hex digits.
std::string digest_prefix(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  // EVP_Digest fails only without memory; the key then never matches and
  // the store is rotated once more, which is safe.
  if (EVP_Digest(bytes.data(), bytes.size(), md.data(), &len, EVP_sha256(), nullptr) != 1 || len < 6) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < 6; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 0xf]);
  }
  return out;
}

// Old backups that no state names any more: folders of trash whose name
// begins with the backup prefix (files and links of such names stay).
void sweep_old_backups(const platform::ConfinedDir& trash) {
  auto names = trash.names();
  if (!names) return;
  for (const auto& raw : *names) {
    const std::string name = text::to_valid_utf8(raw);
    if (!name.starts_with(kBackupPrefix)) continue;
    auto info = trash.info(raw, false);
    if (info && info->kind == platform::ItemKind::Folder) [[maybe_unused]]
      auto gone = trash.remove_tree(raw);
  }
}

// "_trash" in the engine home, never through a link: a link at the name is
// moved aside first (never entered), and the folder is opened without
// following a link, so a deletion inside it stays inside it.
// `link_aside` names where a link found there went: what was pending in it
// is then out of reach, neither deleted nor gone.
struct Trash {
  platform::ConfinedDir dir;
  std::optional<std::string> link_aside;
};

SysResult<Trash> open_trash(const platform::ConfinedDir& home) {
  auto info = home.info(kTrash, false);
  std::optional<std::string> link_aside;
  if (info && info->kind == platform::ItemKind::Link) {
    std::string aside;
    for (int n = 1; n <= 100; ++n) {
      aside = fmt::format("{}.aside-{}", kTrash, n);
      if (!home.info(aside, false)) break;
    }
    VT_TRY(home.rename(kTrash, aside));
    link_aside = std::move(aside);
  }
  VT_TRY(home.make_dirs(kTrash, platform::kOwnerOnlyDir));
  platform::ConfinedDir dir = VT_TRY(home.open_dir(kTrash));
  return Trash{std::move(dir), std::move(link_aside)};
}

// The profiles folder's parent, with trailing "/" not counting as a name;
// none for "/" or an empty path.
std::optional<fs::path> engine_home_of(const fs::path& profiles) {
  std::string text = profiles.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  fs::path p(text);
  if (!p.has_relative_path()) return std::nullopt;
  return p.parent_path();
}

}  // namespace

bool is_plain_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find_first_of("/\\:") != std::string_view::npos) return false;
  return platform::is_path_text(name);
}

std::optional<ModulesState> parse_modules_state(std::string_view text) {
  if (!text::valid_utf8(text)) return std::nullopt;
  auto j = json::parse_strict(text);
  if (!j || !j->is_object()) return std::nullopt;
  auto key = j->find("key");
  if (key == j->end() || !key->is_string()) return std::nullopt;
  ModulesState state{key->get<std::string>(), std::nullopt};
  if (auto pending = j->find("pending_delete"); pending != j->end() && !pending->is_null()) {
    if (!pending->is_string()) return std::nullopt;
    auto name = pending->get<std::string>();
    // Anything but one plain name could reach outside trash.
    if (is_plain_name(name)) state.pending_delete = std::move(name);
  }
  return state;
}

std::string modules_state_text(const ModulesState& state) {
  json::OrderedJson j;
  j["key"] = state.key;
  if (state.pending_delete) j["pending_delete"] = *state.pending_delete;
  return json::dump(j, 2);
}

std::string module_store_key(const fs::path& profiles, std::string_view version) {
  std::string bytes;
  for (const char* manifest : {"sdk/package.json", "aclrunner/package.json"}) {
    if (auto content = deploy_io::read_whole(profiles / manifest)) {
      bytes += *content;
      bytes += '\n';
    }
  }
  // The key is recorded as JSON text, so it must read back byte for byte.
  return text::to_valid_utf8(version) + "-" + digest_prefix(bytes);
}

std::string module_backup_name(std::string_view key) {
  std::string name(kBackupPrefix);
  const std::string valid = text::to_valid_utf8(key);
  for (std::size_t i = 0; i < valid.size();) {
    const auto c = static_cast<unsigned char>(valid[i]);
    const bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    name.push_back(keep ? static_cast<char>(c) : '_');
    // One "_" per character, however many bytes it takes.
    std::size_t len = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
    i += len;
  }
  return name;
}

bool dir_has_entries(const fs::path& dir) {
  auto folder = platform::ConfinedDir::open(dir);
  if (!folder) return false;
  auto names = folder->names();
  return names && !names->empty();
}

Status write_modules_state(const fs::path& file, std::string_view key,
                           const std::optional<std::string>& pending_delete) {
  platform::remove_stale_temporaries(file);
  auto written = platform::write_file_atomic(file, modules_state_text({std::string(key), pending_delete}));
  if (!written) return fail(fmt::format("写引擎物化记账失败: {}", written.error().text()));
  return {};
}

Result<std::optional<std::string>> rotate_module_store(const fs::path& profiles, std::string_view version) {
  auto home = engine_home_of(profiles);
  if (!home) return fail("profiles 目录没有父目录");
  const fs::path store = profiles / kStore;
  const fs::path state_file = profiles / kStateFile;
  const std::string key = module_store_key(profiles, version);

  std::optional<ModulesState> recorded;
  if (auto text = deploy_io::read_whole(state_file)) recorded = parse_modules_state(*text);

  // Everything below the engine home is reached without following a link.
  auto home_dir = platform::ConfinedDir::open(*home, platform::LinkRule::None);
  const std::string profiles_name = fs::path(profiles.native()).lexically_normal().filename().empty()
                                        ? fs::path(profiles.native()).lexically_normal().parent_path().filename()
                                        : fs::path(profiles.native()).lexically_normal().filename();

  if (recorded && recorded->key == key) {
    if (!recorded->pending_delete) return std::nullopt;
    // The engine has not built the new store yet: keep the backup.
    if (!dir_has_entries(store)) return std::nullopt;
    const std::string& pending = *recorded->pending_delete;
    std::optional<std::string> link_aside;
    SysResult<void> gone = [&]() -> SysResult<void> {
      if (!home_dir) return std::unexpected(home_dir.error());
      Trash trash = VT_TRY(open_trash(*home_dir));
      link_aside = std::move(trash.link_aside);
      if (link_aside) return {};
      return trash.dir.remove_tree(pending);
    }();
    // The backup lay where the link led: left there, and no longer ours to delete.
    if (link_aside) {
      VT_TRY(write_modules_state(state_file, key, std::nullopt));
      return fmt::format("引擎物化目录版本一致，上一代备份 {} 未删除：{} 是链接，已移到 {}，链接指向处未动", pending,
                         kTrash, *link_aside);
    }
    // A backup already gone is as good as deleted; any other failure keeps
    // it pending, so the next start tries again.
    if (!gone && gone.error().err != ENOENT) {
      return fmt::format("引擎物化目录版本一致，上一代备份 {} 未能删除（下次启动再试）: {}", pending,
                         gone.error().text());
    }
    VT_TRY(write_modules_state(state_file, key, std::nullopt));
    return fmt::format("引擎物化目录版本一致，已删除上一代备份 {}（新一代已物化就绪）", pending);
  }

  if (!platform::path_info(store)) {
    VT_TRY(write_modules_state(state_file, key, std::nullopt));
    return std::string("引擎物化目录版本记账（首次，无可轮换内容）");
  }

  if (!home_dir) return fail(fmt::format("创建 _trash 失败: {}", home_dir.error().text()));
  auto trash = open_trash(*home_dir);
  if (!trash) return fail(fmt::format("创建 _trash 失败: {}", trash.error().text()));
  if (recorded && recorded->pending_delete) {
    [[maybe_unused]] auto gone = trash->dir.remove_tree(*recorded->pending_delete);
  } else {
    sweep_old_backups(trash->dir);
  }
  const std::string backup = module_backup_name(key);
  if (trash->dir.info(backup, false)) [[maybe_unused]]
    auto gone = trash->dir.remove_tree(backup);
  auto moved = home_dir->move_to(profiles_name + "/" + std::string(kStore), trash->dir, backup);
  if (!moved) {
    return fail(fmt::format("轮换引擎物化目录失败（{} → {}/{}）: {}", kStore, kTrash, backup, moved.error().text()));
  }
  VT_TRY(write_modules_state(state_file, key, backup));
  if (!recorded) return fmt::format("引擎物化目录首次记账并轮换旧 store → {}", backup);
  return fmt::format("引擎物化目录按版本隔离：{} → {}（待引擎重新物化）", recorded->key, backup);
}

}  // namespace vt::host
