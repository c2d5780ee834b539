// Profile deployment: the template copied into the profiles folder where its
// bytes differ, the baseline of what was deployed, and the pruning of files
// that only an earlier template had.

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>

#include "deploy_io.hpp"
#include "platform/atomic_file.hpp"
#include "platform/confined_dir.hpp"
#include "platform/path_model.hpp"
#include "platform/path_text.hpp"
#include "platform/small_file.hpp"
#include "runtime/json.hpp"
#include "runtime/log.hpp"
#include "runtime/text.hpp"
#include "zph_local_host/deploy.hpp"

namespace vt::host {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBaselineFile = ".vt-baseline.json";
constexpr std::string_view kOutsideProfiles = "目标不在 profiles 目录内";

struct DirId {
  std::uint64_t dev;
  std::uint64_t ino;
  bool operator==(const DirId&) const = default;
};

// `p` below `root` as a relative path text; empty names (a trailing "/")
// do not count on either side.
Result<std::string> relative_text(const fs::path& root, const fs::path& p) {
  auto named = [](const fs::path& x) {
    std::vector<fs::path> names;
    for (const auto& n : x) {
      if (!n.empty()) names.push_back(n);
    }
    return names;
  };
  auto r = named(root);
  auto q = named(p);
  if (q.size() <= r.size() || !std::equal(r.begin(), r.end(), q.begin())) {
    return fail("相对路径解析失败: prefix not found");
  }
  fs::path rel;
  for (auto it = q.begin() + static_cast<std::ptrdiff_t>(r.size()); it != q.end(); ++it) rel /= *it;
  return path_to_slash_string(rel);
}

Status walk(const fs::path& root, const fs::path& dir, std::vector<std::string>& out, std::vector<DirId>& chain) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(fmt::format("读取目录失败 {}: {}", dir.string(), deploy_io::error_text(ec)));
  for (const fs::directory_iterator end; it != end;) {
    const fs::path p = it->path();
    if (auto st = platform::path_info(p)) {
      if (st->kind == platform::ItemKind::Folder) {
        DirId id{st->device, st->inode};
        // A link back to a folder being walked would never end.
        if (std::find(chain.begin(), chain.end(), id) == chain.end()) {
          chain.push_back(id);
          VT_TRY(walk(root, p, out, chain));
          chain.pop_back();
        }
      } else if (st->kind == platform::ItemKind::File) {
        out.push_back(VT_TRY(relative_text(root, p)));
      }
    }
    it.increment(ec);
    if (ec) return fail(fmt::format("遍历目录失败: {}", deploy_io::error_text(ec)));
  }
  return {};
}

bool is_not_found(int err) { return err == ENOENT || err == ENOTDIR; }

// Removes one stale entry below the profiles folder: true when a file went,
// false when there was nothing to remove, else why it stays. The entry is
// reached beneath the profiles folder held open, so a link planted there
// never carries the removal outside; the last name is unlinked as it is, a
// link as a link.
Result<bool> prune_entry(const platform::ConfinedDir& profiles, const std::string& entry) {
  auto gone = profiles.remove_file(entry);
  if (gone) return true;
  const int err = gone.error().err;
  if (is_not_found(err)) return false;
  if (err == EXDEV) return fail(std::string(kOutsideProfiles));
  return fail(os_error_text(err));
}

std::size_t prune_stale(const fs::path& profiles, const BaselineManifest& old,
                        const std::vector<std::string>& current) {
  StaleBaselineEntries stale(old.files, current);
  auto dir = platform::ConfinedDir::open(profiles);
  std::size_t removed = 0;
  while (auto entry = stale.next()) {
    auto gone = dir ? prune_entry(*dir, *entry) : Result<bool>(fail(dir.error().text()));
    if (!gone) {
      log::warn(kDeployLogTarget, "[deploy] 修剪遗留基线文件失败 {}: {}", *entry, gone.error());
    } else if (*gone) {
      ++removed;
    }
  }
  return removed;
}

}  // namespace

std::string path_to_slash_string(const fs::path& p) {
  std::string s = text::to_valid_utf8(p.native());
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

Status walk_template(const fs::path& root, const fs::path& dir, std::vector<std::string>& out) {
  std::vector<DirId> chain;
  if (auto st = platform::path_info(dir)) chain.push_back({st->device, st->inode});
  return walk(root, dir, out, chain);
}

std::optional<std::string> StaleBaselineEntries::next() {
  while (at_ < old_.size()) {
    const std::string& e = old_[at_++];
    if (std::binary_search(current_.begin(), current_.end(), e)) continue;
    if (e.find("..") != std::string::npos || e.find(':') != std::string::npos) continue;
    if (!e.empty() && (e.front() == '/' || e.front() == '\\')) continue;
    // NUL would cut the name short at the system call.
    if (!platform::is_path_text(e)) continue;
    return e;
  }
  return std::nullopt;
}

Result<BaselineManifest> parse_baseline(std::string_view text) {
  if (!text::valid_utf8(text)) return fail("not UTF-8");
  auto j = VT_TRY(json::parse_strict(text));
  if (!j.is_object()) return fail("not an object");
  auto version = j.find("version");
  if (version == j.end() || !version->is_string()) return fail("\"version\" missing or not text");
  auto files = j.find("files");
  if (files == j.end() || !files->is_array()) return fail("\"files\" missing or not a list");
  BaselineManifest m;
  m.version = version->get<std::string>();
  m.files.reserve(files->size());
  for (const auto& f : *files) {
    if (!f.is_string()) return fail("\"files\" holds something other than text");
    m.files.push_back(f.get<std::string>());
  }
  return m;
}

std::string baseline_text(const BaselineManifest& manifest) {
  json::OrderedJson j;
  j["version"] = manifest.version;
  j["files"] = json::OrderedJson::array();
  for (const auto& f : manifest.files) j["files"].push_back(f);
  return json::dump(j, 2);
}

Result<std::size_t> deploy_profile(const fs::path& templ, const fs::path& profiles, std::string_view version) {
  std::vector<std::string> files;
  VT_TRY(walk_template(templ, templ, files));
  std::stable_sort(files.begin(), files.end());

  // Every copy lands beneath the profiles folder held open, by temporary
  // file and rename: a link planted at a name, or in place of a folder on
  // the way, is replaced or refused, never written through.
  auto dir = platform::ConfinedDir::open(profiles);
  if (!dir) return fail(fmt::format("创建 profile 目录失败: {}", dir.error().text()));
  for (const auto& rel : files) {
    if (std::string parent = platform::parent_dir_of(rel); !parent.empty()) {
      if (auto made = dir->make_dirs(parent, platform::kOwnerOnlyDir); !made) {
        return fail(fmt::format("创建 profile 目录失败: {}", made.error().text()));
      }
    }
    auto want = platform::read_small_file((templ / rel).string(), deploy_io::kMaxDeployFileBytes);
    if (!want) return fail(fmt::format("部署 profile 失败 {}: {}", rel, want.error().text()));
    // Unchanged files are not rewritten, so they keep their times.
    if (auto have = dir->read_file(rel, deploy_io::kMaxDeployFileBytes); have && *have == *want) continue;
    auto src_info = platform::path_info(templ / rel);
    const auto mode = src_info ? std::optional(static_cast<fs::perms>(src_info->perms)) : std::nullopt;
    if (auto put = dir->replace_file(rel, *want, mode); !put) {
      return fail(fmt::format("部署 profile 失败 {}: {}", rel, put.error().text()));
    }
  }

  const fs::path baseline = profiles / kBaselineFile;
  std::size_t removed = 0;
  if (auto text = dir->read_file(kBaselineFile, deploy_io::kMaxDeployFileBytes)) {
    if (auto old = parse_baseline(*text)) removed = prune_stale(profiles, *old, files);
  }

  platform::remove_stale_temporaries(baseline);
  auto written = dir->replace_file(kBaselineFile, baseline_text({std::string(version), std::move(files)}),
                                   platform::kOwnerOnlyFile);
  if (!written) return fail(fmt::format("写基线清单失败: {}", written.error().text()));
  return removed;
}

}  // namespace vt::host
