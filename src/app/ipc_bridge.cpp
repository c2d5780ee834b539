#include "src/app/ipc_bridge.hpp"

#include <fmt/format.h>

#include <mutex>

#include "platform/known_folders.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/text.hpp"
#include "runtime/url.hpp"
#include "src/client/config.hpp"
#include "src/client/env_policy.hpp"
#include "src/link/nav.hpp"
#include "src/client/build_facts.hpp"
#include "src/client/vt_log.hpp"

// The page scripts of the client, embedded at build time from src/app/*.js.
namespace vt::app::scripts {
std::optional<std::string_view> text(std::string_view file_name);
}  // namespace vt::app::scripts

namespace vt::app {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kProbeEvent = "vt-ipc-probe";
constexpr std::size_t kProbeUrlMax = 200;

std::mutex timing_mu;
ProbeTiming probe_timing;

ProbeTiming current_timing() {
  std::lock_guard lk(timing_mu);
  return probe_timing;
}

asio::awaitable<void> ipc_probe_check(std::string url, std::uint64_t start_count) {
  ProbeTiming t = current_timing();
  co_await t.clock->sleep_for(t.check_after);
  std::uint64_t n = ipc_probe_report_count().load() - start_count;
  if (n > 0) {
    log::info(target::ipc_bridge, "[ipc-probe] ✅ {} —— 10s 内收到 {} 次上报 ⇒ 该页 IPC 通道可用", url, n);
  } else {
    log::warn(target::ipc_bridge,
              "[ipc-probe] ⚠️ {} —— 10s 内**未收到**任何上报 ⇒ 该页 IPC 不可用。排查顺序："
              "① 主框架的桥接脚本注入是否被拦截；② 访问控制的远端 URL 模式是否覆盖该页来源（含协议与端口）；"
              "③ 授予的权限里是否有事件权限（event.emit）",
              url);
  }
}

bool is_loopback_host(const std::string& host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

std::string origin_of(const Url& u) {
  std::string o = u.scheme + "://" + u.host_for_url();
  if (auto p = u.effective_port()) o += ":" + std::to_string(*p);
  return o;
}

// The origin of the configured control plane, from the saved ws_url.
std::optional<std::string> configured_origin() {
  std::string ws;
  {
    // Holders of the config lock never wait for the main thread, so the
    // main thread may block on it here.
    auto cfg = client_config().lock_blocking();
    ws = cfg->ws_url;
  }
  auto u = parse_url(http_base_from_ws(ws));
  if (!u) return std::nullopt;
  return origin_of(*u);
}

bool usable_name(std::string_view n) {
  return !n.empty() && n != "." && n != ".." && n.find('\0') == std::string_view::npos;
}

}  // namespace

std::atomic<std::uint64_t>& ipc_probe_report_count() {
  static std::atomic<std::uint64_t> count{0};
  return count;
}

std::string_view ipc_bridge_script() {
  static const std::string_view script = *scripts::text("ipc_bridge.js");
  return script;
}

void set_probe_timing(ProbeTiming t) {
  std::lock_guard lk(timing_mu);
  probe_timing = t;
}

void install_ipc_probe(const shell::AppHandle& app) {
  app.listen(std::string(kProbeEvent), [](const nlohmann::json& payload) {
    on_ipc_probe_report(nlohmann::json(payload).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  });
  log::info(target::ipc_bridge, "[ipc-probe] 已装载 IPC 探针（每次页面加载后 10s 内应有上报）");
}

std::string cut_probe_urls(std::string_view s) {
  static constexpr std::string_view kKey = "\"url\":\"";
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    auto k = s.find(kKey, i);
    if (k == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    std::size_t v = k + kKey.size();
    out.append(s.substr(i, v - i));
    auto end = s.find('"', v);
    std::string_view value = s.substr(v, end == std::string_view::npos ? std::string_view::npos : end - v);
    out.append(text::strip_query_fragment(value));
    if (end == std::string_view::npos) break;
    i = end;
  }
  return out;
}

void on_ipc_probe_report(std::string_view payload_text) {
  ipc_probe_report_count().fetch_add(1);
  log::info(target::ipc_bridge, "[ipc-probe] {}", cut_probe_urls(payload_text));
}

bool on_navigation(const shell::AppHandle& app, const std::string& url) {
  auto u = parse_url(url);
  // Unparsable addresses are not web pages; the web view refuses them itself.
  if (!u || (u->scheme != "http" && u->scheme != "https")) return true;
  // Our local origin is not an http(s) page, so the first rule covers it.
  const std::string host = u->host;
  std::string_view prod = kProductionHost;
  if (host == prod || (host.size() > prod.size() && host.ends_with(prod) && host[host.size() - prod.size() - 1] == '.')) {
    return true;
  }
  if (is_loopback_host(host)) {
    // A foreign local server must not get the window that holds the client's
    // commands: only the configured control plane's origin, or dev mode.
    if (dev_mode()) return true;
    if (auto o = configured_origin(); o && *o == origin_of(*u)) return true;
  }
  std::string cut(text::strip_query_fragment(url));
  if (auto st = app.services().open_url(url); st) {
    log::info(target::lib, "[nav] 外部页面已交给系统浏览器: {}", cut);
    return false;
  } else {
    log::warn(target::lib, "[nav] 系统浏览器打开失败({}): {} —— 放行内部导航", cut, st.error());
    return true;
  }
}

void on_page_load(shell::Window&, const std::string& url, shell::LoadEvent) {
  std::uint64_t count = ipc_probe_report_count().load();
  std::string cut(text::strip_query_fragment(url));
  log::info(target::lib, "[nav] 页面加载: {}", cut);
  Runtime::global().spawn(ipc_probe_check(std::move(cut), count));
}

fs::path download_destination(std::string_view url, const fs::path& folder) {
  std::string name = "download";
  if (auto u = parse_url(url); u && u->path.starts_with('/')) {
    std::string_view seg = std::string_view(u->path).substr(u->path.rfind('/') + 1);
    if (usable_name(seg)) name = std::string(seg);
  }
  fs::path first = folder / name;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(first, ec))) return first;
  fs::path p(name);
  std::string stem = p.stem().string(), ext = p.extension().string();
  if (stem.empty()) {
    stem = name;
    ext.clear();
  }
  for (unsigned i = 1;; ++i) {
    fs::path cand = folder / fmt::format("{} ({}){}", stem, i, ext);
    if (!fs::exists(fs::symlink_status(cand, ec))) return cand;
  }
}

bool on_download(shell::Window&, shell::DownloadEvent& ev) {
  if (ev.kind == shell::DownloadEvent::Kind::Finished) return true;
  fs::path folder = platform::downloads_dir().value_or(fs::path("."));
  ev.destination = download_destination(ev.url, folder);
  log::info(target::lib, "[download] 保存到: {}", ev.destination.string());
  return true;
}

}  // namespace vt::app
