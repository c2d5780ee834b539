#include "src/app/ipc_bridge.hpp"

#include <fmt/format.h>

#include <initializer_list>
#include <mutex>

#include "platform/known_folders.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/text.hpp"
#include "runtime/url.hpp"
#include "src/client/build_facts.hpp"
#include "src/client/config.hpp"
#include "src/client/env_policy.hpp"
#include "src/client/vt_log.hpp"
#include "src/link/nav.hpp"
#include "src/net/url_policy.hpp"

// The page scripts of the client, embedded at build time from src/app/*.js.
namespace vt::app::scripts {
std::optional<std::string_view> text(std::string_view file_name);
}  // namespace vt::app::scripts

namespace vt::app {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kProbeEvent = "vt-ipc-probe";

// Holds the probe record while it waits: it lives as long as its app.
asio::awaitable<void> ipc_probe_check(std::shared_ptr<IpcProbe> probe, std::string url, std::uint64_t start_count) {
  co_await probe->timing.clock->sleep_for(probe->timing.check_after);
  std::uint64_t n = probe->reports.load() - start_count;
  if (n > 0) {
    log::info(client::target::ipc_bridge, "[ipc-probe] ✅ {} —— 10s 内收到 {} 次上报 ⇒ 该页 IPC 通道可用", url, n);
  } else {
    log::warn(client::target::ipc_bridge,
              "[ipc-probe] ⚠️ {} —— 10s 内**未收到**任何上报 ⇒ 该页 IPC 不可用。排查顺序："
              "① 主框架的桥接脚本注入是否被拦截；② 访问控制的远端 URL 模式是否覆盖该页来源（含协议与端口）；"
              "③ 授予的权限里是否有事件权限（event.emit）",
              url);
  }
}

// The origin of the configured control plane, from the saved ws_url.
std::optional<std::string> configured_origin() {
  std::string ws;
  {
    // Holders of the config lock never wait for the main thread, so the
    // main thread may block on it here.
    auto cfg = client::client_config().lock_blocking();
    ws = cfg->ws_url;
  }
  auto u = parse_url(client::http_base_from_ws(ws));
  if (!u) return std::nullopt;
  return u->origin();
}

// `text` with each of `forms` of an address replaced by its loggable form:
// an opener's error may quote what it was given, query and all.
std::string without_address(std::string text, std::initializer_list<std::string_view> forms, std::string_view shown) {
  for (std::string_view f : forms) vt::text::replace_all(text, f, shown);
  return text;
}

bool usable_name(std::string_view n) {
  return !n.empty() && n != "." && n != ".." && n.find('\0') == std::string_view::npos;
}

}  // namespace

std::string_view ipc_bridge_script() {
  static const std::string_view script = *scripts::text("ipc_bridge.js");
  return script;
}

IpcProbe& ipc_probe_of(const shell::AppHandle& app) {
  static IpcProbe fallback;
  auto p = app.state<IpcProbe>();
  return p ? *p : fallback;
}

void install_ipc_probe(const shell::AppHandle& app) {
  app.listen(std::string(kProbeEvent), [app](const nlohmann::json& payload) {
    on_ipc_probe_report(ipc_probe_of(app),
                        nlohmann::json(payload).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  });
  log::info(client::target::ipc_bridge, "[ipc-probe] 已装载 IPC 探针（每次页面加载后 10s 内应有上报）");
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
    out.append(net::loggable_url(value));
    if (end == std::string_view::npos) break;
    i = end;
  }
  return out;
}

void on_ipc_probe_report(IpcProbe& probe, std::string_view payload_text) {
  probe.reports.fetch_add(1);
  log::info(client::target::ipc_bridge, "[ipc-probe] {}", cut_probe_urls(payload_text));
}

namespace {

net::NavVerdict verdict(const std::string& url) {
  net::NavRules rules{client::kProductionHost, client::dev_mode(), configured_origin()};
  return net::navigation_verdict(url, rules);
}

}  // namespace

bool leaves_window(const std::string& url) { return verdict(url) != net::NavVerdict::Window; }

bool on_navigation(const shell::AppHandle& app, const std::string& url) {
  const std::string shown = net::loggable_url(url);
  switch (verdict(url)) {
    case net::NavVerdict::Window:
      return true;
    case net::NavVerdict::Block:
      log::warn(client::target::lib, "[nav] 无法解析的外部地址，已拦截（不在窗口内加载）: {}", shown);
      return false;
    case net::NavVerdict::Browser:
      break;
  }
  // The browser gets the address as the guard read it: the web view's raw
  // characters encoded, so the opener's strict parser takes it too.
  auto parsed = parse_web_url(url);
  if (!parsed) return false;  // the guard's Block: it never parses
  const std::string handed = parsed->origin() + parsed->path_and_rest();
  if (auto st = app.services().open_url(handed); st) {
    log::info(client::target::lib, "[nav] 外部页面已交给系统浏览器: {}", shown);
  } else {
    // Never a fallback into the window: the page stays where it was.
    log::warn(client::target::lib, "[nav] 系统浏览器打开失败({}): {} —— 已拦截，窗口保持原页面", shown,
              without_address(st.error(), {url, handed}, shown));
  }
  return false;
}

void on_page_load(const shell::AppHandle& app, const std::string& url) {
  auto managed = app.state<IpcProbe>();
  // Without managed state the default record lives for the whole process.
  std::shared_ptr<IpcProbe> probe = managed ? managed : std::shared_ptr<IpcProbe>(&ipc_probe_of(app), [](IpcProbe*) {});
  std::uint64_t count = probe->reports.load();
  std::string cut = net::loggable_url(url);
  log::info(client::target::lib, "[nav] 页面加载: {}", cut);
  Runtime::global().spawn(ipc_probe_check(std::move(probe), std::move(cut), count));
}

fs::path download_destination(std::string_view url, const fs::path& folder) {
  std::string name = "download";
  if (auto u = parse_web_url(url); u && u->path.starts_with('/')) {
    // The segment as written: the parser has encoded what the web view
    // leaves raw ("report[1].pdf").
    std::string_view raw = text::strip_query_fragment(url);
    std::string_view seg = raw.substr(raw.rfind('/') + 1);
    if (raw.find("://") + 2 < raw.rfind('/') && usable_name(seg)) name = std::string(seg);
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
  log::info(client::target::lib, "[download] 保存到: {}", ev.destination.string());
  return true;
}

}  // namespace vt::app
