#include "src/updates/skill_sync.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>

#include "platform/fd.hpp"
#include "platform/path_model.hpp"
#include "runtime/text.hpp"
#include "src/client/vt_log.hpp"
#include "src/records/audit_chain.hpp"

namespace vt::updates {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using json::Json;

namespace {

std::string shown(const fs::path& p) { return text::to_valid_utf8(p.string()); }
std::string err_text(const std::error_code& ec) { return os_error_text(ec.value()); }

// A folder on the walk's current chain, by identity, so a link back up is
// recognised whatever path led to it.
struct DirId {
  dev_t dev;
  ino_t ino;
  bool operator==(const DirId&) const = default;
};

Status collect_into(const fs::path& root, const fs::path& folder, SkillFileList& list, std::vector<DirId>& chain) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return fail(fmt::format("读取目录失败 {}: {}", shown(folder), err_text(ec)));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path p = it->path();
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) continue;  // unreadable or dangling: left out
    if (S_ISDIR(st.st_mode)) {
      const DirId id{st.st_dev, st.st_ino};
      if (std::find(chain.begin(), chain.end(), id) != chain.end()) {
        return fail(fmt::format("遍历失败: {}", os_error_text(ELOOP)));
      }
      chain.push_back(id);
      Status sub = collect_into(root, p, list, chain);
      chain.pop_back();
      if (!sub) return sub;
    } else if (S_ISREG(st.st_mode)) {
      const fs::path rel = p.lexically_relative(root);
      if (rel.empty()) return fail(fmt::format("相对路径解析失败: {}", shown(p)));
      std::string rel_text = text::to_valid_utf8(rel.generic_string());
      std::replace(rel_text.begin(), rel_text.end(), '\\', '/');
      if (rel_text != kSkillBookkeepingFile) list.emplace_back(std::move(rel_text), p);
    }
  }
  if (ec) return fail(fmt::format("遍历失败: {}", err_text(ec)));
  return {};
}

// The whole of a regular file. Opened without blocking and checked on the
// descriptor, so a FIFO or device swapped in after the walk is not read.
SysResult<std::string> read_regular_file(const fs::path& p) {
  platform::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return std::unexpected(SysError::last("open", p.string()));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(SysError::last("fstat", p.string()));
  if (!S_ISREG(st.st_mode)) return std::unexpected(SysError{"open", EINVAL, p.string()});
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(SysError::last("read", p.string()));
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Creates the file `rel` beneath `dir` or replaces its content; a link in
// its place is refused rather than written through.
SysResult<void> write_beneath(const platform::ConfinedDir& dir, std::string_view rel, std::string_view bytes) {
  platform::UniqueFd fd = VT_TRY(dir.open_for_write(rel, platform::WriteOpen{.truncate = true, .create = true}));
  if (!platform::write_all(fd.get(), bytes)) return std::unexpected(SysError::last("write", std::string(rel)));
  return {};
}

// Whether anything, a link included, stands at `name` of `dir`.
bool stands(const platform::ConfinedDir& dir, const std::string& name) {
  return dir.describe_entry_itself(name).has_value();
}

// Removes the temporary folder on every way out of an install but the
// rename that puts it in place.
class TempFolder {
 public:
  TempFolder(const platform::ConfinedDir& skills, std::string name) : skills_(skills), name_(std::move(name)) {}
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder() {
    if (!placed_) (void)skills_.remove_tree(name_);
  }
  const std::string& name() const { return name_; }
  void placed() { placed_ = true; }

 private:
  const platform::ConfinedDir& skills_;
  std::string name_;
  bool placed_ = false;
};

// The temporary folder opened as the folder just made at `name`: a link
// put there, even one that stays inside, is refused.
SysResult<platform::ConfinedDir> open_made(const platform::ConfinedDir& skills, const std::string& name) {
  VT_TRY(skills.make_dirs(name));
  platform::ConfinedDir held = VT_TRY(skills.open_dir(name));
  const platform::ItemInfo at = VT_TRY(skills.describe_entry_itself(name));
  const platform::ItemInfo got = VT_TRY(held.info(""));
  if (at.kind != platform::ItemKind::Folder || at.device != got.device || at.inode != got.inode) {
    return std::unexpected(SysError{"open", ELOOP, name});
  }
  return held;
}

// (relative path, digest of its bytes) of every regular file beneath a
// folder this client wrote, walked through its descriptor. It holds no
// link of its own, so a link found there was put in since and is neither
// followed nor counted.
using HeldDigests = std::vector<std::pair<std::string, std::string>>;
Status collect_held(const platform::ConfinedDir& dir, const fs::path& shown_at, const std::string& prefix,
                    HeldDigests& out) {
  auto names = dir.names();
  if (!names) return fail(fmt::format("读取目录失败 {}: {}", shown(shown_at), names.error().text()));
  for (const std::string& name : *names) {
    auto item = dir.describe_entry_itself(name);
    if (!item) continue;
    const std::string rel = prefix.empty() ? name : prefix + "/" + name;
    if (item->kind == platform::ItemKind::Folder) {
      auto sub = dir.open_dir(name);
      if (!sub) return fail(fmt::format("读取目录失败 {}: {}", shown(shown_at / name), sub.error().text()));
      VT_TRY(collect_held(*sub, shown_at / name, rel, out));
    } else if (item->kind == platform::ItemKind::File && rel != kSkillBookkeepingFile) {
      auto bytes = dir.read_file(name, kMaxSkillFileBytes);
      if (!bytes) return fail(fmt::format("读取失败 {}: {}", shown(shown_at / name), bytes.error().text()));
      out.emplace_back(text::to_valid_utf8(rel), records::sha256_hex(*bytes));
    }
  }
  return {};
}

std::string tree_digest(std::vector<std::pair<std::string, std::string>> files) {
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // The running digest's input is small (a line pair per file), so it is
  // gathered and hashed once.
  std::string feed;
  for (const auto& [rel, digest] : files) {
    feed += rel;
    feed += '\n';
    feed += digest;
    feed += '\n';
  }
  return records::sha256_hex(feed);
}

std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) {
    if (!out.empty()) out += "; ";
    out += t;
  }
  return out;
}

}  // namespace

fs::path skills_dir() { return client::data_root() / std::string(kSkillsFolder); }

Json SkillSyncReport::to_json() const {
  return Json{{"count", count},   {"error", error},     {"fetched", fetched}, {"ok", ok},
              {"pruned", pruned}, {"skipped", skipped}, {"version", version}};
}

std::string skill_bookkeeping_text(std::string_view name, std::string_view sha256) {
  return json::dump(Json{{"name", name}, {"sha256", sha256}, {"source", "cloud"}}, 2);
}

Status collect_skill_files(const fs::path& root, const fs::path& folder, SkillFileList& list) {
  std::vector<DirId> chain;
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) chain.push_back(DirId{st.st_dev, st.st_ino});
  return collect_into(root, folder, list, chain);
}

Result<std::string> hash_skill_tree(const fs::path& folder) {
  SkillFileList files;
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) VT_TRY(collect_skill_files(folder, folder, files));
  HeldDigests digests;
  for (const auto& [rel, full] : files) {
    auto bytes = read_regular_file(full);
    if (!bytes) return fail(fmt::format("读取失败 {}: {}", shown(full), bytes.error().text()));
    digests.emplace_back(rel, records::sha256_hex(*bytes));
  }
  return tree_digest(std::move(digests));
}

std::map<std::string, std::string> scan_local_skills(const fs::path& dir) {
  std::map<std::string, std::string> local;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return local;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path p = it->path();
    std::error_code st_ec;
    if (!fs::is_directory(p, st_ec) || st_ec) continue;
    const std::string name = p.filename().string();
    if (!text::valid_utf8(name) || !is_valid_skill_name(name)) continue;
    if (auto hash = hash_skill_tree(p)) local.emplace(name, std::move(*hash));
  }
  return local;
}

Status install_skill(const SkillsFolder& folder, std::string_view name, const RemoteBundle& bundle) {
  VT_TRY(check_skill_file_count(name, bundle));
  const platform::ConfinedDir& skills = folder.dir;
  const std::string target(name);

  TempFolder tmp(skills, fmt::format("{}{}", kSkillTempPrefix, name));
  if (stands(skills, tmp.name())) {
    if (auto rm = skills.remove_tree(tmp.name()); !rm) {
      return fail(fmt::format("清理临时目录失败: {}", rm.error().text()));
    }
  }
  auto held = open_made(skills, tmp.name());
  if (!held) return fail(fmt::format("创建临时目录失败: {}", held.error().text()));
  const fs::path tmp_path = folder.path / tmp.name();
  const std::string tmp_text = platform::lexical_normalize(tmp_path.string());

  for (const RemoteFile& file : bundle.files) {
    auto rel = normalize_skill_path(name, file);
    const fs::path dest = rel ? tmp_path / *rel : fs::path();
    // The path rule is about text; the joined path is judged again on its
    // names, so nothing the rule lets through can land outside.
    if (!rel || !platform::path_inside(platform::lexical_normalize(dest.string()), tmp_text)) {
      return fail(rel ? fmt::format("技能 {} 的文件路径越界：{}", name, file.path) : rel.error());
    }
    auto bytes = decode_skill_content(name, file);
    if (!bytes) return fail(bytes.error().text);
    const std::string parent = fs::path(*rel).parent_path().generic_string();
    if (!parent.empty()) {
      if (auto made = held->make_dirs(parent); !made) return fail(fmt::format("创建目录失败: {}", made.error().text()));
    }
    if (auto w = write_beneath(*held, *rel, *bytes); !w) {
      return fail(fmt::format("写入失败 {}: {}", shown(dest), w.error().text()));
    }
  }

  if (!bundle.sha256.empty()) {
    HeldDigests digests;
    VT_TRY(collect_held(*held, tmp_path, "", digests));
    const std::string local = tree_digest(std::move(digests));
    if (local != bundle.sha256) {
      return fail(fmt::format("技能 {} 下发内容哈希不符（远端 {} / 本地 {}）", name, bundle.sha256, local));
    }
  }
  if (auto w = write_beneath(*held, kSkillBookkeepingFile, skill_bookkeeping_text(name, bundle.sha256)); !w) {
    return fail(fmt::format("写记账失败: {}", w.error().text()));
  }
  if (stands(skills, target)) {
    if (auto rm = skills.remove_tree(target); !rm) return fail(fmt::format("替换前清理失败: {}", rm.error().text()));
  }
  if (auto moved = skills.rename(tmp.name(), target); !moved) {
    return fail(fmt::format("落盘失败: {}", moved.error().text()));
  }
  tmp.placed();
  return {};
}

std::vector<std::string> prune_skills(const SkillsFolder& folder, const std::vector<std::string>& names) {
  const platform::ConfinedDir& skills = folder.dir;
  std::vector<std::string> pruned;
  for (const auto& name : names) {
    auto itself = skills.describe_entry_itself(name);
    if (!itself) continue;
    const std::string mark_rel = name + "/" + std::string(kSkillBookkeepingFile);
    // Only folders this client installed carry the mark; the user's own
    // stay. A skill folder that is itself a link has its mark looked at
    // where it leads, and goes as a link.
    const bool link = itself->kind == platform::ItemKind::Link;
    auto mark = link ? platform::path_info(folder.path / mark_rel) : skills.info(mark_rel);
    if (!mark || mark->kind != platform::ItemKind::File) continue;
    if (link ? skills.remove_file(name) : skills.remove_tree(name)) pruned.push_back(name);
  }
  return pruned;
}

asio::awaitable<SkillSyncReport> sync_skills(SkillSyncConfig cfg, SkillsFolder folder, SkillSyncLimits limits) {
  SkillSyncReport report;
  const TimePoint deadline = limits.clock->now() + limits.budget;
  // The request's own limit, cut to the run's time left; none once spent.
  auto time_left = [&]() -> std::optional<std::chrono::milliseconds> {
    const Duration left = deadline - limits.clock->now();
    if (left <= Duration::zero()) return std::nullopt;
    return std::chrono::ceil<std::chrono::milliseconds>(std::min(left, limits.fetch_timeout));
  };
  const std::string over_budget =
      fmt::format("技能同步超出时限（{} 秒）", std::chrono::duration_cast<std::chrono::seconds>(limits.budget).count());

  auto base = skill_api_base(cfg);
  if (!base) {
    report.error = base.error();
    co_return report;
  }
  net::HttpClient client;
  auto index_time = time_left();
  if (!index_time) {
    report.error = over_budget;
    co_return report;
  }
  auto reply = co_await fetch_skill_json(client, skill_index_url(*base), cfg.token, kSkillIndexMaxBytes, *index_time);
  if (!reply) {
    report.error = reply.error();
    co_return report;
  }
  auto read = read_skill_index(*reply);
  if (!read) {
    report.error = read.error();
    co_return report;
  }
  SkillIndex index = std::move(*read);
  const std::map<std::string, std::string> local = scan_local_skills(folder.path);

  std::vector<std::string> to_fetch;
  for (const auto& [name, hash] : index.skills) {
    auto it = local.find(name);
    if (it == local.end() || it->second != hash)
      to_fetch.push_back(name);
    else
      report.skipped.push_back(name);
  }
  std::vector<std::string> candidates;
  for (const auto& [name, hash] : local) {
    if (!index.skills.contains(name)) candidates.push_back(name);
  }

  std::vector<std::string> failures;
  for (std::size_t i = 0; i < to_fetch.size(); ++i) {
    const std::string& name = to_fetch[i];
    auto fetch_time = time_left();
    if (!fetch_time) {
      failures.push_back(fmt::format("{}，余下 {} 个技能未下发", over_budget, to_fetch.size() - i));
      break;
    }
    auto got =
        co_await fetch_skill_json(client, skill_bundle_url(*base, name), cfg.token, kSkillReplyMaxBytes, *fetch_time);
    if (!got) {
      failures.push_back(got.error());
      continue;
    }
    auto bundle = read_remote_bundle(name, *got);
    if (!bundle) {
      failures.push_back(bundle.error());
      continue;
    }
    if (auto installed = install_skill(folder, name, *bundle); !installed) {
      failures.push_back(installed.error());
      continue;
    }
    report.fetched.push_back(name);
  }
  report.pruned = prune_skills(folder, candidates);

  report.ok = failures.empty();
  report.version = std::move(index.version);
  report.count = index.skills.size();
  report.error = joined(failures);
  co_return report;
}

}  // namespace vt::updates
