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

// Creates the file or replaces its content; a link in its place is refused
// rather than written through.
SysResult<void> write_bytes(const fs::path& p, std::string_view bytes) {
  platform::UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd) return std::unexpected(SysError::last("open", p.string()));
  if (!platform::write_all(fd.get(), bytes)) return std::unexpected(SysError::last("write", p.string()));
  return {};
}

// Anything at `p`, links followed; a path that cannot be examined counts
// as present, so the removal gets to report why.
bool exists_followed(const fs::path& p) {
  std::error_code ec;
  const bool there = fs::exists(p, ec);
  return there || ec;
}

// Removes `p` with its content; links (inside, or `p` itself) go as links.
std::error_code remove_tree(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
  return ec;
}

// Removes the temporary folder on every way out of an install but the
// rename that puts it in place.
class TempFolder {
 public:
  explicit TempFolder(fs::path path) : path_(std::move(path)) {}
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder() {
    if (!placed_) (void)remove_tree(path_);
  }
  const fs::path& path() const { return path_; }
  void placed() { placed_ = true; }

 private:
  fs::path path_;
  bool placed_ = false;
};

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
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // The running digest's input is small (a line pair per file), so it is
  // gathered and hashed once.
  std::string feed;
  for (const auto& [rel, full] : files) {
    auto bytes = read_regular_file(full);
    if (!bytes) return fail(fmt::format("读取失败 {}: {}", shown(full), bytes.error().text()));
    feed += rel;
    feed += '\n';
    feed += records::sha256_hex(*bytes);
    feed += '\n';
  }
  return records::sha256_hex(feed);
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

Status install_skill(const fs::path& dir, std::string_view name, const RemoteBundle& bundle) {
  VT_TRY(check_skill_file_count(name, bundle));
  const fs::path target = dir / std::string(name);
  std::error_code ec;

  TempFolder tmp(dir / fmt::format("{}{}", kSkillTempPrefix, name));
  if (exists_followed(tmp.path())) {
    if (auto rm = remove_tree(tmp.path())) return fail(fmt::format("清理临时目录失败: {}", err_text(rm)));
  }
  fs::create_directories(tmp.path(), ec);
  if (ec) return fail(fmt::format("创建临时目录失败: {}", err_text(ec)));
  const std::string tmp_text = platform::lexical_normalize(tmp.path().string());

  for (const RemoteFile& file : bundle.files) {
    auto rel = normalize_skill_path(name, file);
    const fs::path dest = rel ? tmp.path() / *rel : fs::path();
    // The path rule is about text; the joined path is judged again on its
    // names, so nothing the rule lets through can land outside.
    if (!rel || !platform::path_inside(platform::lexical_normalize(dest.string()), tmp_text)) {
      return fail(rel ? fmt::format("技能 {} 的文件路径越界：{}", name, file.path) : rel.error());
    }
    auto bytes = decode_skill_content(name, file);
    if (!bytes) return fail(bytes.error().text);
    fs::create_directories(dest.parent_path(), ec);
    if (ec) return fail(fmt::format("创建目录失败: {}", err_text(ec)));
    if (auto w = write_bytes(dest, *bytes); !w) {
      return fail(fmt::format("写入失败 {}: {}", shown(dest), w.error().text()));
    }
  }

  if (!bundle.sha256.empty()) {
    std::string local = VT_TRY(hash_skill_tree(tmp.path()));
    if (local != bundle.sha256) {
      return fail(fmt::format("技能 {} 下发内容哈希不符（远端 {} / 本地 {}）", name, bundle.sha256, local));
    }
  }
  if (auto w = write_bytes(tmp.path() / kSkillBookkeepingFile, skill_bookkeeping_text(name, bundle.sha256)); !w) {
    return fail(fmt::format("写记账失败: {}", w.error().text()));
  }
  if (exists_followed(target)) {
    if (auto rm = remove_tree(target)) return fail(fmt::format("替换前清理失败: {}", err_text(rm)));
  }
  fs::rename(tmp.path(), target, ec);
  if (ec) return fail(fmt::format("落盘失败: {}", err_text(ec)));
  tmp.placed();
  return {};
}

std::vector<std::string> prune_skills(const fs::path& dir, const std::vector<std::string>& names) {
  std::vector<std::string> pruned;
  for (const auto& name : names) {
    const fs::path folder = dir / name;
    std::error_code ec;
    // Only folders this client installed carry the mark; the user's own stay.
    if (!fs::is_regular_file(folder / kSkillBookkeepingFile, ec) || ec) continue;
    if (!remove_tree(folder)) pruned.push_back(name);
  }
  return pruned;
}

asio::awaitable<SkillSyncReport> sync_skills(SkillSyncConfig cfg, fs::path dir, SkillSyncLimits limits) {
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

  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    report.error = fmt::format("创建下发目录失败：{}", err_text(ec));
    co_return report;
  }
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
  const std::map<std::string, std::string> local = scan_local_skills(dir);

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
    if (auto installed = install_skill(dir, name, *bundle); !installed) {
      failures.push_back(installed.error());
      continue;
    }
    report.fetched.push_back(name);
  }
  report.pruned = prune_skills(dir, candidates);

  report.ok = failures.empty();
  report.version = std::move(index.version);
  report.count = index.skills.size();
  report.error = joined(failures);
  co_return report;
}

}  // namespace vt::updates
