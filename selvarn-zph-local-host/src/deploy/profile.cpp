// Profile deployment: the template copied into the profiles folder where its
// bytes differ, the baseline of what was deployed, and the pruning of files
// that only an earlier template had.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>

#include "deploy_io.hpp"
#include "platform/atomic_file.hpp"
#include "platform/fd.hpp"
#include "platform/path_model.hpp"
#include "platform/path_text.hpp"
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
  dev_t dev;
  ino_t ino;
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
    struct stat st{};
    if (::stat(p.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) {
        DirId id{st.st_dev, st.st_ino};
        // A link back to a folder being walked would never end.
        if (std::find(chain.begin(), chain.end(), id) == chain.end()) {
          chain.push_back(id);
          VT_TRY(walk(root, p, out, chain));
          chain.pop_back();
        }
      } else if (S_ISREG(st.st_mode)) {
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
// false when there was nothing to remove, else why it stays. The entry's
// folder is judged on its canonical form and then opened without following
// a final link, so a link planted in the profiles folder never carries the
// removal outside; the last name is unlinked in that folder, a link as a
// link.
Result<bool> prune_entry(const fs::path& profiles, const std::string& canon_profiles, const std::string& entry) {
  const std::string full = profiles.string() + "/" + entry;
  const std::size_t slash = full.rfind('/');
  const std::string name = full.substr(slash + 1);
  if (name.empty() || name == ".") return fail(os_error_text(EISDIR));
  auto parent = platform::canonical_existing(full.substr(0, slash));
  if (!parent) {
    if (is_not_found(parent.error().err)) return false;
    return fail(parent.error().text());
  }
  if (!platform::path_inside(*parent, canon_profiles)) return fail(std::string(kOutsideProfiles));
  platform::UniqueFd dir(::open(parent->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    if (is_not_found(errno)) return false;
    return fail(os_error_text(errno));
  }
  // What was opened is what was judged, even if a name changed meanwhile.
  auto opened = platform::canonical_existing(fmt::format("/proc/self/fd/{}", dir.get()));
  if (!opened || !platform::path_inside(*opened, canon_profiles)) return fail(std::string(kOutsideProfiles));
  if (::unlinkat(dir.get(), name.c_str(), 0) != 0) {
    if (is_not_found(errno)) return false;
    return fail(os_error_text(errno));
  }
  return true;
}

std::size_t prune_stale(const fs::path& profiles, const BaselineManifest& old, const std::vector<std::string>& current) {
  StaleBaselineEntries stale(old.files, current);
  auto canon_profiles = platform::canonical_existing(profiles.string());
  std::size_t removed = 0;
  while (auto entry = stale.next()) {
    auto gone = canon_profiles ? prune_entry(profiles, *canon_profiles, *entry)
                               : Result<bool>(fail(canon_profiles.error().text()));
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
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) chain.push_back({st.st_dev, st.st_ino});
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

  for (const auto& rel : files) {
    const fs::path src = templ / rel;
    const fs::path dst = profiles / rel;
    if (auto made = platform::create_dirs(dst.parent_path()); !made) {
      return fail(fmt::format("创建 profile 目录失败: {}", made.error().text()));
    }
    // Unchanged files are not rewritten, so they keep their times.
    if (deploy_io::same_bytes(dst, src)) continue;
    std::error_code ec;
    fs::copy_file(src, dst, fs::copy_options::overwrite_existing, ec);
    if (ec) return fail(fmt::format("部署 profile 失败 {}: {}", rel, deploy_io::error_text(ec)));
  }

  const fs::path baseline = profiles / kBaselineFile;
  std::size_t removed = 0;
  if (auto text = deploy_io::read_whole(baseline)) {
    if (auto old = parse_baseline(*text)) removed = prune_stale(profiles, *old, files);
  }

  platform::remove_stale_temporaries(baseline);
  auto written = platform::write_file_atomic(baseline, baseline_text({std::string(version), std::move(files)}));
  if (!written) return fail(fmt::format("写基线清单失败: {}", written.error().text()));
  return removed;
}

}  // namespace vt::host
