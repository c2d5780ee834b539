#include "src/updates/update_commands.hpp"

#include <fmt/format.h>

#include <system_error>
#include <utility>
#include <vector>

#include "platform/atomic_file.hpp"
#include "platform/confined_dir.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/log.hpp"
#include "runtime/text.hpp"
#include "src/client/build_facts.hpp"
#include "src/client/data_dir.hpp"
#include "src/client/product.hpp"
#include "src/client/vt_log.hpp"
#include "src/net/http_client.hpp"
#include "src/updates/release.hpp"
#include "src/workspace/sidecar.hpp"

namespace vt::updates {

namespace fs = std::filesystem;
using json::Json;

UpdateCommandDeps default_update_command_deps() {
  UpdateCommandDeps d;
  d.current = std::string(client::kVersion);
  d.updates_dir = workspace::updates_dir();
  d.verify = sidecar_verify_paths();
  d.variant = [] { return client::product_variant().variant; };
  return d;
}

std::string update_package_name(std::string_view url) {
  const std::size_t slash = url.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? url : url.substr(slash + 1);
  bool usable = !name.empty() && name != "." && name != "..";
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\\' || c == ':' || u < 0x20 || u == 0x7F) usable = false;
  }
  return usable ? std::string(name) : std::string("update-setup.exe");
}

std::string loggable_package_path(const fs::path& package) {
  std::string name = package.filename().string();
  name = std::string(text::strip_query_fragment(name));
  return text::to_valid_utf8((package.parent_path() / name).string());
}

std::optional<std::string> update_verdict_failure(const Json& verdict) {
  if (!verdict.is_object()) return std::string("校验未通过");
  auto is_false = [&](const char* key) {
    auto it = verdict.find(key);
    return it != verdict.end() && it->is_boolean() && !it->get<bool>();
  };
  const bool sig_false = is_false("signature_valid");
  const bool sha_false = is_false("sha256_match");
  auto ok = verdict.find("ok");
  const bool ok_true = ok != verdict.end() && ok->is_boolean() && ok->get<bool>();
  // A verdict that says the signature or the digest is wrong never passes,
  // whatever its "ok" says.
  if (ok_true && !sig_false && !sha_false) return std::nullopt;
  std::vector<std::string> texts;
  if (sig_false) texts.emplace_back("签名无效（清单被篡改或公钥不符）");
  if (sha_false) texts.emplace_back("SHA256 不匹配（包内容被替换）");
  auto err = verdict.find("error");
  if (err != verdict.end() && err->is_string() && !err->get<std::string>().empty())
    texts.push_back(err->get<std::string>());
  if (texts.empty()) return std::string("校验未通过");
  std::string joined;
  for (const auto& t : texts) {
    if (!joined.empty()) joined += "；";
    joined += t;
  }
  return joined;
}

namespace {

using text::path_text;

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

Json offline_reply(const UpdateCommandDeps& deps, const Json& manifest) {
  const fs::path package = offline_package_path(deps.updates_dir, manifest);
  const std::string latest = manifest_text(manifest, "version");
  return Json{{"success", true},
              {"source", "offline"},
              {"current", deps.current},
              {"latest", latest},
              {"available", latest != deps.current},
              {"package", path_text(package)},
              {"package_exists", is_regular(package)},
              {"sha256", manifest_text(manifest, "sha256")},
              {"notes", manifest_text(manifest, "notes")},
              {"mandatory", manifest_flag(manifest, "mandatory")},
              {"manifest", manifest}};
}

Json unavailable(const UpdateCommandDeps& deps, std::string reason) {
  return Json{{"success", true}, {"available", false}, {"current", deps.current}, {"reason", std::move(reason)}};
}

boost::asio::awaitable<Result<Json>> verify_package(const UpdateCommandDeps& deps, const fs::path& package,
                                                    const Json& manifest) {
  VerifyTexts texts{"sidecar 未初始化（无法校验）", "验签脚本缺失：{}（sidecar 未组装 updates/）", "校验执行失败：{}",
                    "校验输出不可解析：{}（{}）"};
  std::vector<std::string> args{package.string(), "--manifest-json", compact_manifest(manifest)};
  auto run = run_verify_script(*deps.runtime, deps.verify, std::move(args), std::move(texts));
  co_return co_await std::move(run);
}

// One call of each command at a time.
AsyncMutex& check_lock() {
  static AsyncMutex m;
  return m;
}
AsyncMutex& download_lock() {
  static AsyncMutex m;
  return m;
}

boost::asio::awaitable<client::Reply> download_online(const UpdateCommandDeps& deps, const fs::path& downloads,
                                                      platform::ConfinedDir folder, std::string url, std::string sha256,
                                                      std::optional<Json> manifest) {
  const std::string name = update_package_name(url);
  const fs::path package = downloads / name;
  net::HttpRequest req;
  req.url = url;
  req.timeout = deps.download_timeout;
  req.max_response_bytes = kMaxPackageBytes;
  // Packages are often served from elsewhere; no credential travels with them.
  req.redirects = net::Redirects::Follow;
  net::HttpClient client;
  net::HttpResult res = co_await client.send(std::move(req));
  if (!res) {
    if (res.error().status) co_return fail("读取下载内容失败：" + res.error().text);
    co_return fail("下载失败：" + res.error().text);
  }
  if (res->status < 200 || res->status > 299) co_return fail(fmt::format("下载失败：HTTP {}", res->status));
  const std::uint64_t bytes = res->body.size();
  // The whole body replaces the file in one step: a reader never sees half.
  auto written = folder.replace_file(
      name, res->body, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  if (!written) co_return fail("写文件失败：" + written.error().text());
  res->body.clear();
  res->body.shrink_to_fit();
  log::info(client::target::update, "[update] 已下载 {}（{} 字节）", loggable_package_path(package), bytes);

  const Json against =
      manifest ? std::move(*manifest) : Json{{"sha256", std::move(sha256)}, {"url", url}, {"version", ""}};
  Result<Json> verdict = co_await verify_package(deps, package, against);
  if (!verdict) co_return std::unexpected(verdict.error());
  if (auto failure = update_verdict_failure(*verdict)) {
    (void)folder.remove_file(name);
    co_return fail(fmt::format("下载包校验失败：{} —— 已删除，请重试或联系支持", *failure));
  }
  co_return Json{{"success", true},
                 {"source", "online"},
                 {"path", path_text(package)},
                 {"bytes", bytes},
                 {"verify", std::move(*verdict)},
                 {"hint", "已下载并校验；请手动运行安装程序完成升级"}};
}

boost::asio::awaitable<client::Reply> use_offline(const UpdateCommandDeps& deps, std::optional<Json> manifest) {
  OfflineManifest offline = read_offline_manifest(offline_manifest_path(deps.updates_dir), RequireRegular::No);
  Json m = offline.state == OfflineManifest::State::Read ? std::move(offline.value)
           : manifest                                    ? std::move(*manifest)
                                                         : Json::object();
  const fs::path package = offline_package_path(deps.updates_dir, m);
  if (!is_regular(package)) co_return fail("离线包不存在：" + path_text(package));
  Result<Json> verdict = co_await verify_package(deps, package, m);
  if (!verdict) co_return std::unexpected(verdict.error());
  if (auto failure = update_verdict_failure(*verdict)) {
    co_return fail(fmt::format("离线包校验失败：{} —— {}", *failure, path_text(package)));
  }
  co_return Json{{"success", true},
                 {"source", "offline"},
                 {"path", path_text(package)},
                 {"verify", std::move(*verdict)},
                 {"hint", "离线包已就绪，请手动运行安装程序完成升级"}};
}

}  // namespace

boost::asio::awaitable<client::Reply> check_update_impl(const UpdateCommandDeps& deps) {
  OfflineManifest offline = read_offline_manifest(offline_manifest_path(deps.updates_dir), RequireRegular::Yes);
  if (offline.state == OfflineManifest::State::Unparsable) {
    log::warn(client::target::update, "[update] manifest.json 解析失败：{}", offline.parse_error);
  } else if (offline.state == OfflineManifest::State::Read && offline.value.is_object() &&
             !manifest_text(offline.value, "version").empty()) {
    co_return offline_reply(deps, offline.value);
  }
  const std::string base = co_await release_base();
  if (base.empty()) co_return unavailable(deps, "未配置控制面地址，且本地无离线包");
  const std::string variant = deps.variant ? deps.variant() : std::string("saas");
  auto fetched = co_await fetch_release(release_url(base, deps.current, variant), deps.check_timeout);
  if (!fetched) {
    if (fetched.error().kind == ReleaseFailure::Kind::Send) {
      co_return unavailable(deps, "检查更新失败（网络？）：" + fetched.error().text);
    }
    co_return fail("发布清单解析失败：" + fetched.error().text);
  }
  Json reply = std::move(*fetched);
  if (reply.is_object()) {
    reply["source"] = "online";
    reply["current"] = deps.current;
  }
  co_return reply;
}

boost::asio::awaitable<client::Reply> download_update_package(const UpdateCommandDeps& deps, std::string url,
                                                              std::string sha256, std::optional<Json> manifest) {
  const fs::path downloads = downloads_dir(deps.updates_dir);
  // Owner-only, as every folder of the client's own, and beneath the runtime
  // folder that holds it: a link at updates/ or downloads/ is refused.
  const fs::path runtime = deps.updates_dir.parent_path();
  const std::string rel = deps.updates_dir.filename().string() + "/" + downloads.filename().string();
  auto data = client::DataDir::open(runtime, true);
  auto folder = data ? data->folder(rel, true) : std::unexpected(data.error());
  if (!folder)
    co_return fail("创建下载目录失败：" + client::refused_data_folder(runtime, data ? rel : "", folder.error())
                                              .value_or(os_error_text(folder.error().err)));
  if (text::trim_unicode(url).empty()) co_return co_await use_offline(deps, std::move(manifest));
  co_return co_await download_online(deps, downloads, std::move(*folder), std::move(url), std::move(sha256),
                                     std::move(manifest));
}

boost::asio::awaitable<client::Reply> cmd_check_update(client::CommandCall call) {
  (void)call;
  auto guard = co_await check_lock().lock();
  const UpdateCommandDeps deps = default_update_command_deps();
  co_return co_await check_update_impl(deps);
}

boost::asio::awaitable<client::Reply> cmd_download_update(client::CommandCall call) {
  VT_CO_TRY(std::string url, call.args.text("url"));
  VT_CO_TRY(std::string sha256, call.args.text("sha256"));
  VT_CO_TRY(std::optional<Json> manifest, call.args.optional_value("manifest"));
  auto guard = co_await download_lock().lock();
  const UpdateCommandDeps deps = default_update_command_deps();
  co_return co_await download_update_package(deps, std::move(url), std::move(sha256), std::move(manifest));
}

}  // namespace vt::updates
