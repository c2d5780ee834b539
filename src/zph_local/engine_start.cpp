#include "src/zph_local/engine_start.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <memory>
#include <system_error>
#include <vector>

#include "platform/atomic_file.hpp"
#include "platform/confined_dir.hpp"
#include "platform/known_folders.hpp"
#include "platform/path_model.hpp"
#include "platform/path_text.hpp"
#include "runtime/text.hpp"
#include "src/client/data_dir.hpp"
#include "src/client/tree_copy.hpp"
#include "src/client/vt_log.hpp"
#include "src/workspace/exec_host.hpp"
#include "src/zph_local/app_host_callbacks.hpp"
#include "src/zph_local/approval_http.hpp"
#include "zph_local_host/grants.hpp"

namespace vt::zph_local {

namespace fs = std::filesystem;
using json::Json;

namespace {

constexpr std::string_view kStartCommand = "zph_local_start";
constexpr std::string_view kConfigArg = "cfg";
constexpr std::size_t kConfigFields = 8;
// A token file larger than this is no token of the exec host's.
constexpr std::size_t kMaxTokenFileBytes = 4096;

constexpr std::array<std::string_view, 3> kLegacyNames = {"cordis.client.yml", "zph-sessions",
                                                          std::string_view(workspace::kExecHostTokenFile)};

std::string cfg_error(std::string_view reason) { return client::invalid_args_text(kConfigArg, kStartCommand, reason); }

std::array<std::string*, kConfigFields> fields_of(ZphLocalConfig& c) {
  return {&c.workspace, &c.provider, &c.model, &c.base_url, &c.api_key, &c.mcp_url, &c.mcp_key, &c.search_base_url};
}

constexpr std::array<std::string_view, kConfigFields> kFieldNames = {
    "workspace", "provider", "model", "base_url", "api_key", "mcp_url", "mcp_key", "search_base_url"};

Status make_data_dir(const fs::path& dir) {
  if (auto r = platform::create_dirs(dir); !r) return fail(fmt::format("创建数据目录失败: {}", r.error().text()));
  return {};
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// Makes the judged folder `judged` (canonical) and its missing parents
// beneath the part that existed when it was judged, following no link: a
// name swapped for a link since then fails the start instead of leading out.
Status make_judged_folder(const std::string& judged) {
  auto made = host::make_judged_folder(judged);
  if (made) return {};
  if (made.error().err == ELOOP) return fail(fmt::format("创建工作目录失败: {} 已不是授权时的位置", judged));
  return fail(fmt::format("创建工作目录失败: {}", made.error().text()));
}

// One legacy name copied beneath the held folders: a link on either side
// is not followed, so nothing outside the old folder is read and nothing
// lands outside the new one.
bool copy_legacy(const platform::ConfinedDir& from, const platform::ConfinedDir& to, const std::string& name,
                 platform::ItemKind kind) {
  if (kind == platform::ItemKind::Folder) {
    auto source = from.open_dir(name);
    if (!source || !to.make_dirs(name)) return false;
    auto target = to.open_dir(name);
    return target && client::copy_tree(*source, *target).has_value();
  }
  if (kind != platform::ItemKind::File) return false;
  if (name == workspace::kExecHostTokenFile) {
    // Written 0600 from the start, whatever mode the old copy had.
    auto bytes = from.read_file(name, kMaxTokenFileBytes);
    return bytes && to.replace_file(name, *bytes, platform::kOwnerOnlyFile).has_value();
  }
  return client::copy_file_beneath(from, to, name).has_value();
}

}  // namespace

Result<ZphLocalConfig> read_zph_local_config(const client::Args& args) {
  auto raw = args.optional_value(kConfigArg);
  if (!raw) return fail(raw.error());
  if (!*raw) return fail(cfg_error(client::missing_key_reason(kStartCommand, kConfigArg)));
  const Json& v = **raw;
  ZphLocalConfig cfg;
  auto fields = fields_of(cfg);
  if (v.is_object()) {
    for (std::size_t i = 0; i < kConfigFields; ++i) {
      auto it = v.find(kFieldNames[i]);
      if (it == v.end()) continue;
      if (!it->is_string()) {
        return fail(cfg_error(
            fmt::format("invalid type: {}, expected a string for field `{}`", json::kind_name(*it), kFieldNames[i])));
      }
      *fields[i] = it->get<std::string>();
    }
    return cfg;
  }
  if (v.is_array()) {
    if (v.size() > kConfigFields) {
      return fail(cfg_error(fmt::format("invalid length {}, expected struct ZphLocalConfig with at most {} elements",
                                        v.size(), kConfigFields)));
    }
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (!v[i].is_string()) {
        return fail(
            cfg_error(fmt::format("invalid type: {}, expected a string for element {}", json::kind_name(v[i]), i)));
      }
      *fields[i] = v[i].get<std::string>();
    }
    return cfg;
  }
  return fail(cfg_error(fmt::format("invalid type: {}, expected struct ZphLocalConfig", json::kind_name(v))));
}

fs::path engine_data_dir() { return client::data_root() / "runtime"; }

void migrate_legacy_runtime() {
  auto roaming = platform::roaming_app_data_dir();
  if (!roaming) return;
  const fs::path old_dir = *roaming / kLegacyRuntimeFolder;
  const fs::path new_dir = engine_data_dir();
  if (!is_dir(old_dir) || old_dir.lexically_normal() == new_dir.lexically_normal()) return;
  // Both held as the data folder is, neither name followed.
  auto old_held = client::DataDir::open(old_dir, false);
  if (!old_held) return;
  auto data = client::DataDir::open_current(true);
  if (!data) return;
  auto runtime = data->folder(client::kRuntimeFolder, true);
  if (!runtime) return;
  std::vector<std::string_view> copied;
  for (std::string_view name : kLegacyNames) {
    const std::string entry(name);
    // Present in the new folder at all, a link included, is left alone.
    auto item = old_held->root().describe_entry_itself(entry);
    if (!item || runtime->describe_entry_itself(entry)) continue;
    if (copy_legacy(old_held->root(), *runtime, entry, item->kind)) copied.push_back(name);
  }
  if (!copied.empty())
    client::log_append("sys", fmt::format("[数据目录迁移] 旧位置 → 新位置: {}", fmt::join(copied, ", ")));
}

boost::asio::awaitable<Result<EngineWorkspace>> settle_engine_workspace(workspace::GrantGate gate, std::string field) {
  const std::string_view trimmed = text::trim_unicode(field);
  if (trimmed.empty()) co_return EngineWorkspace{};
  const std::string given(trimmed);
  if (!platform::is_path_text(given)) co_return fail("创建工作目录失败: 路径含控制字符");
  if (!gate.store || !gate.env) co_return fail("创建工作目录失败: 授权服务不可用");
  auto home = gate.env->home_dir();
  if (!home) co_return fail("无法获取用户主目录");
  // Taken once, here: the engine gets an absolute path and never resolves
  // it against a current folder of its own.
  auto real = platform::canonicalize_path(platform::lexical_normalize((*home / given).string()));
  if (!real) co_return fail(fmt::format("创建工作目录失败: {}", real.error().text()));
  const std::string app_folder_text = (*home / gate.env->app_name()).string();
  auto app_folder = platform::canonicalize_path(app_folder_text);
  if (app_folder && platform::path_inside(real->path, app_folder->path)) co_return EngineWorkspace{real->path};

  // Anywhere else the user decides on the workspace folder itself, whether
  // it exists or is still to be made.
  host::GrantRequest req;
  req.root = app_folder_text;
  req.target = real->path;
  req.extra = gate.env->sandbox_rules();
  req.op = host::GrantOp::Write;
  req.subject = host::GrantSubject::Folder;
  auto flow = host::request_grant(*gate.store, gate.env, std::move(req));
  Result<host::GrantPass> allowed = co_await std::move(flow);
  if (!allowed) co_return std::unexpected(std::move(allowed).error());
  co_return EngineWorkspace{std::move(allowed->target)};
}

Result<Json> start_engine_host(shell::AppHandle app, ZphLocalConfig cfg, EngineWorkspace ws) {
  return start_engine_host_in(std::move(app), std::move(cfg), std::move(ws), workspace::sidecar_paths(),
                              host::EngineSlot::global());
}

Result<Json> start_engine_host_in(shell::AppHandle app, ZphLocalConfig cfg, EngineWorkspace ws,
                                  const std::optional<workspace::SidecarPaths>& sidecar, host::EngineSlot& slot) {
  if (!sidecar) return fail("未找到 sidecar（客户端未正确安装）");
  {
    // Made beneath the data folder: a link planted at one of them is refused.
    auto held = client::DataDir::open_current(true);
    if (!held)
      return fail("创建数据目录失败: " +
                  client::refused_data_folder(client::data_root(), "", held.error()).value_or(held.error().text()));
    for (std::string_view sub : {client::kRuntimeFolder, client::kLogsFolder, client::kUsageFolder}) {
      if (auto made = held->folder(sub, true); !made) {
        return fail("创建数据目录失败: " +
                    client::refused_data_folder(held->path(), sub, made.error()).value_or(made.error().text()));
      }
    }
  }
  migrate_legacy_runtime();
  const fs::path data = engine_data_dir();
  VT_TRY(make_data_dir(data));

  const fs::path workspace = ws.path ? fs::path(*ws.path) : data / "zph-work";
  if (ws.path) {
    VT_TRY(make_judged_folder(*ws.path));
  } else if (auto r = platform::create_dirs(workspace); !r) {
    return fail(fmt::format("创建工作目录失败: {}", r.error().text()));
  }
  // What was judged is what the engine gets: a folder swapped for a link
  // since then is refused, not followed.
  if (ws.path) {
    auto made = platform::canonical_existing(*ws.path);
    if (!made || !platform::path_equals(*made, *ws.path)) {
      return fail(fmt::format("创建工作目录失败: {} 已不是授权时的位置", *ws.path));
    }
  }

  host::HostStartConfig hc;
  for (const fs::path& candidate : {sidecar->dir / "skills", data / "zph-home" / "skills"}) {
    if (is_dir(candidate)) hc.skill_dirs.push_back(candidate);
  }
  hc.path_prefixes = {sidecar->dir / "bash" / "usr" / "bin", sidecar->dir / "bash"};
  hc.sidecar_dir = sidecar->dir;
  hc.data_dir = data;
  hc.workspace = workspace;
  hc.version = std::string(kEngineProfileVersion);
  hc.provider = std::move(cfg.provider);
  hc.model = std::move(cfg.model);
  hc.base_url = std::move(cfg.base_url);
  hc.api_key = std::move(cfg.api_key);
  hc.mcp_url = std::move(cfg.mcp_url);
  hc.mcp_key = std::move(cfg.mcp_key);
  hc.search_base_url = std::move(cfg.search_base_url);
  // The exec host's token: an engine that echoes it never writes it into the log.
  if (auto token = workspace::current_exec_host_token()) hc.log_masks.push_back(std::move(*token));
  hc.approval_http = make_approval_http();

  auto callbacks = std::make_shared<const AppHostCallbacks>(std::move(app));
  return host::host_start(std::move(hc), std::move(callbacks), slot);
}

}  // namespace vt::zph_local
